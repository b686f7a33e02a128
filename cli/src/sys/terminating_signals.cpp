#include "sys/terminating_signals.hpp"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <mutex>

namespace cli::sys {

namespace {

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kTerminatingSignalCount = sizeof kTerminatingSignals / sizeof kTerminatingSignals[0];
constexpr int kCleanupSlots = 8;

std::atomic<SignalCleanup> g_cleanups[kCleanupSlots];
std::atomic<bool> g_handler_installed[kTerminatingSignalCount];
struct sigaction g_previous_actions[kTerminatingSignalCount];
// Guards the registrations and the installing and removing of the handler;
// never taken inside the handler.
std::mutex g_registration;
int g_registrations = 0;

void on_terminating_signal(int sig) {
    for (int i = kCleanupSlots - 1; i >= 0; --i)
        if (SignalCleanup cleanup = g_cleanups[i].load()) cleanup(sig);
    // Hand the signal to whoever had it before us (by default: end the process).
    for (std::size_t i = 0; i < kTerminatingSignalCount; ++i)
        if (kTerminatingSignals[i] == sig && g_handler_installed[i].exchange(false))
            ::sigaction(sig, &g_previous_actions[i], nullptr);
    ::raise(sig);
}

void install_terminating_handler() {
    for (std::size_t i = 0; i < kTerminatingSignalCount; ++i) {
        struct sigaction old {};
        if (::sigaction(kTerminatingSignals[i], nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = on_terminating_signal;
        // One cleanup run at a time, whichever of them comes.
        sigemptyset(&act.sa_mask);
        for (int sig : kTerminatingSignals) sigaddset(&act.sa_mask, sig);
        act.sa_flags = 0;
        g_previous_actions[i] = old;
        if (::sigaction(kTerminatingSignals[i], &act, nullptr) == 0) g_handler_installed[i] = true;
    }
}

void remove_terminating_handler() {
    for (std::size_t i = 0; i < kTerminatingSignalCount; ++i)
        if (g_handler_installed[i].exchange(false)) ::sigaction(kTerminatingSignals[i], &g_previous_actions[i], nullptr);
}

}  // namespace

OnTerminatingSignal::OnTerminatingSignal(SignalCleanup cleanup) {
    std::lock_guard<std::mutex> hold(g_registration);
    for (int i = 0; i < kCleanupSlots; ++i) {
        if (g_cleanups[i].load() != nullptr) continue;
        g_cleanups[i] = cleanup;
        slot_ = i;
        if (g_registrations++ == 0) install_terminating_handler();
        return;
    }
}

OnTerminatingSignal::~OnTerminatingSignal() {
    if (slot_ < 0) return;
    std::lock_guard<std::mutex> hold(g_registration);
    g_cleanups[slot_] = nullptr;
    if (--g_registrations == 0) remove_terminating_handler();
}

TerminatingSignalsHeld::TerminatingSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kTerminatingSignals) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

TerminatingSignalsHeld::~TerminatingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace cli::sys
