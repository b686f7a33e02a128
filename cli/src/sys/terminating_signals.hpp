// Work that must be done before a SIGINT, SIGTERM or SIGHUP ends the
// process: a terminal put back out of raw mode, a child process stopped.
// While a cleanup is registered, those signals first run every registered
// cleanup, then get back the action they had before and are raised again,
// so the process ends as it would have without us. A signal the process
// ignores stays ignored.
#pragma once

#include <csignal>

namespace cli::sys {

// Runs inside the signal handler, on whatever thread took the signal: only
// async-signal-safe calls, and no lock.
using SignalCleanup = void (*)(int signal);

// Registers `cleanup` for the lifetime of the object. Registrations may
// overlap and come from several threads; a handful at most are alive at once.
class OnTerminatingSignal {
public:
    explicit OnTerminatingSignal(SignalCleanup cleanup);
    ~OnTerminatingSignal();
    OnTerminatingSignal(const OnTerminatingSignal&) = delete;
    OnTerminatingSignal& operator=(const OnTerminatingSignal&) = delete;

private:
    int slot_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP back on this thread for the lifetime of
// the object, so that a step and the bookkeeping its cleanup relies on are
// done together; one that came meanwhile is taken afterwards.
class TerminatingSignalsHeld {
public:
    TerminatingSignalsHeld();
    ~TerminatingSignalsHeld();
    TerminatingSignalsHeld(const TerminatingSignalsHeld&) = delete;
    TerminatingSignalsHeld& operator=(const TerminatingSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace cli::sys
