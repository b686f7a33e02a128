// Work that must be done before a SIGINT, SIGTERM, SIGHUP or SIGQUIT ends
// the process: a terminal put back out of raw mode, a child process stopped.
// While a cleanup is registered, those signals first run every registered
// cleanup, then get back the action they had before and are raised again,
// so the process ends as it would have without us. A signal the process
// ignores stays ignored.
#pragma once

#include <chrono>
#include <csignal>

namespace cli::sys {

// Runs inside the signal handler, on whatever thread took the signal: only
// async-signal-safe calls, and no lock.
using SignalCleanup = void (*)(int signal);

// Registers `cleanup` for the lifetime of the object. Registrations may
// overlap and come from several threads, any number at once; one cleanup
// registered several times runs once. Past 8 different cleanups at once the
// constructor throws std::logic_error: a fault of the program, never a
// registration dropped.
class OnTerminatingSignal {
public:
    explicit OnTerminatingSignal(SignalCleanup cleanup);
    ~OnTerminatingSignal();
    OnTerminatingSignal(const OnTerminatingSignal&) = delete;
    OnTerminatingSignal& operator=(const OnTerminatingSignal&) = delete;

private:
    int slot_ = -1;
};

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT back on this thread for the
// lifetime of the object, so that a step and the bookkeeping its cleanup
// relies on are done together; one that came meanwhile is taken afterwards.
class TerminatingSignalsHeld {
public:
    TerminatingSignalsHeld();
    ~TerminatingSignalsHeld();
    TerminatingSignalsHeld(const TerminatingSignalsHeld&) = delete;
    TerminatingSignalsHeld& operator=(const TerminatingSignalsHeld&) = delete;

    // Lets them through again before the object ends: one that came
    // meanwhile takes its course now.
    void release();
    // Ends the process as `sig` would have without us: with the mask of
    // before, by the action the process has for it (the cleanups of
    // OnTerminatingSignal, then the one it had before them).
    [[noreturn]] void end_by(int sig);

private:
    sigset_t previous_;
    bool holding_ = true;
};

// A short step that a signal's cleanups must find either not begun or done,
// whichever thread takes the signal: a child started and enrolled. Over its
// span SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN and SIGTTOU are
// held back on this thread, and a handler that another thread runs waits
// for the step to end (pause_steps). A step does not begin while such a
// handler is at work, nor at all once a terminating signal is ending the
// process. Only system calls inside: nothing that waits for another thread.
class WholeStep {
public:
    WholeStep();
    ~WholeStep();
    WholeStep(const WholeStep&) = delete;
    WholeStep& operator=(const WholeStep&) = delete;

private:
    sigset_t previous_;
};

// For a signal handler, async-signal-safe: returns once no WholeStep is
// under way on any thread, and holds new ones back until resume_steps().
// The handler of the terminating signals does this before its cleanups.
void pause_steps();
void resume_steps();

// Waits up to `bound` for a SIGINT, SIGTERM, SIGHUP or SIGQUIT that this
// thread holds back, and takes it: the work it interrupts is then done in
// ordinary context. 0 when none came. One the process ignores is not
// waited for.
int take_terminating_signal(std::chrono::milliseconds bound);

}  // namespace cli::sys
