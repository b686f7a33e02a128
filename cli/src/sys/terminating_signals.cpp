#include "sys/terminating_signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

namespace cli::sys {

namespace {

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kTerminatingSignalCount = sizeof kTerminatingSignals / sizeof kTerminatingSignals[0];
// Different cleanups: registrations of one share its slot, so their number
// is no bound.
constexpr int kCleanupSlots = 8;

std::atomic<SignalCleanup> g_cleanups[kCleanupSlots];
// Under g_registration: the registrations alive of each slot's cleanup.
int g_slot_holders[kCleanupSlots];
std::atomic<bool> g_handler_installed[kTerminatingSignalCount];
struct sigaction g_previous_actions[kTerminatingSignalCount];
// Guards the registrations and the installing and removing of the handler;
// never taken inside the handler.
std::mutex g_registration;
int g_registrations = 0;

// WholeSteps under way, and handlers that hold new ones back.
std::atomic<int> g_steps_under_way{0};
std::atomic<int> g_steps_paused{0};

void wait_a_moment() {
    timespec moment{0, 1000 * 1000};
    ::nanosleep(&moment, nullptr);
}

// Blocks the terminating signals on this thread, and the stops too when
// asked; the mask of before goes to `previous`.
void hold_on_this_thread(bool stops_too, sigset_t& previous) {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kTerminatingSignals) sigaddset(&held, sig);
    if (stops_too)
        for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
}

void on_terminating_signal(int sig) {
    // What another thread has begun is done before the cleanups look.
    pause_steps();
    for (int i = kCleanupSlots - 1; i >= 0; --i)
        if (SignalCleanup cleanup = g_cleanups[i].load()) cleanup(sig);
    // Hand the signal to whoever had it before us (by default: end the process).
    for (std::size_t i = 0; i < kTerminatingSignalCount; ++i)
        if (kTerminatingSignals[i] == sig && g_handler_installed[i].exchange(false))
            ::sigaction(sig, &g_previous_actions[i], nullptr);
    ::raise(sig);
    // Taken at our return. The default ends the process: no step may begin
    // before it is gone, or a child started then would outlive it.
    struct sigaction next {};
    if (::sigaction(sig, nullptr, &next) == 0 && ((next.sa_flags & SA_SIGINFO) || next.sa_handler != SIG_DFL))
        resume_steps();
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
    int free_slot = -1;
    for (int i = 0; i < kCleanupSlots && slot_ < 0; ++i) {
        const SignalCleanup there = g_cleanups[i].load();
        if (there == cleanup) slot_ = i;
        else if (there == nullptr && free_slot < 0) free_slot = i;
    }
    if (slot_ < 0) {
        if (free_slot < 0)
            throw std::logic_error("more than " + std::to_string(kCleanupSlots) +
                                   " different cleanups for a terminating signal at once");
        slot_ = free_slot;
        g_cleanups[slot_] = cleanup;
    }
    ++g_slot_holders[slot_];
    if (g_registrations++ == 0) install_terminating_handler();
}

OnTerminatingSignal::~OnTerminatingSignal() {
    std::lock_guard<std::mutex> hold(g_registration);
    if (--g_slot_holders[slot_] == 0) g_cleanups[slot_] = nullptr;
    if (--g_registrations == 0) remove_terminating_handler();
}

TerminatingSignalsHeld::TerminatingSignalsHeld() {
    hold_on_this_thread(false, previous_);
}

TerminatingSignalsHeld::~TerminatingSignalsHeld() { release(); }

void TerminatingSignalsHeld::release() {
    if (!holding_) return;
    holding_ = false;
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void TerminatingSignalsHeld::end_by(int sig) {
    release();
    ::raise(sig);
    // Only when the mask of before held it back too, or a handler returned.
    std::_Exit(128 + sig);
}

WholeStep::WholeStep() {
    hold_on_this_thread(true, previous_);
    // Counted first, then the pause looked at; a handler does the reverse,
    // so one of the two sees the other.
    for (;;) {
        g_steps_under_way.fetch_add(1);
        if (g_steps_paused.load() == 0) return;
        g_steps_under_way.fetch_sub(1);
        wait_a_moment();
    }
}

WholeStep::~WholeStep() {
    // Before the signals come through: one taken here must not wait for us.
    g_steps_under_way.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void pause_steps() {
    g_steps_paused.fetch_add(1);
    while (g_steps_under_way.load() != 0) wait_a_moment();
}

void resume_steps() { g_steps_paused.fetch_sub(1); }

int take_terminating_signal(std::chrono::milliseconds bound) {
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : kTerminatingSignals) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0) continue;
        // Held back, an ignored signal is still queued; it must stay ignored.
        if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) continue;
        sigaddset(&wanted, sig);
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        timespec wait{0, 0};
        if (left.count() > 0) {
            wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        const int sig = ::sigtimedwait(&wanted, nullptr, &wait);
        if (sig > 0) return sig;
        if (errno != EINTR || left.count() <= 0) return 0;
    }
}

}  // namespace cli::sys
