// Cleanups registered for SIGINT, SIGTERM, SIGHUP and SIGQUIT run before
// the signal ends the process, as it would have ended without them. Each
// case runs in a forked child, which the signal ends.
#include "sys/terminating_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using cli::sys::OnTerminatingSignal;
using cli::sys::SignalCleanup;

int g_cleanup_report_fd = -1;

void report_outer(int) { (void)!::write(g_cleanup_report_fd, "o", 1); }
void report_inner(int) { (void)!::write(g_cleanup_report_fd, "i", 1); }
void report_later(int) { (void)!::write(g_cleanup_report_fd, "l", 1); }
template <char N>
void report_digit(int) {
    const char digit = static_cast<char>('0' + N);
    (void)!::write(g_cleanup_report_fd, &digit, 1);
}

struct ChildEnd {
    int status = 0;
    std::string reported;
};

// Runs `body` in a child whose cleanups write to a pipe.
template <class Body>
ChildEnd in_child(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        g_cleanup_report_fd = fds[1];
        // SIGQUIT's default leaves no core file here.
        struct rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildEnd end;
    char buf[16];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) end.reported.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &end.status, 0);
    return end;
}

}  // namespace

TEST(TerminatingSignals, CleanupsRunThenTheSignalEndsTheProcess) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        ChildEnd end = in_child([sig] {
            ::signal(sig, SIG_DFL);
            OnTerminatingSignal outer(report_outer);
            { OnTerminatingSignal released(report_inner); }
            OnTerminatingSignal later(report_later);
            ::raise(sig);
        });
        ASSERT_TRUE(WIFSIGNALED(end.status));
        EXPECT_EQ(WTERMSIG(end.status), sig);
        // The latest first; a released one never runs.
        EXPECT_EQ(end.reported, "lo");
    }
}

TEST(TerminatingSignals, IgnoredSignalsStayIgnoredAndReleasedHandlersAreGone) {
    ChildEnd ignored = in_child([] {
        ::signal(SIGTERM, SIG_IGN);
        OnTerminatingSignal cleanup(report_outer);
        ::raise(SIGTERM);
        ::_exit(7);
    });
    ASSERT_TRUE(WIFEXITED(ignored.status));
    EXPECT_EQ(WEXITSTATUS(ignored.status), 7);
    EXPECT_EQ(ignored.reported, "");

    ChildEnd released = in_child([] {
        ::signal(SIGINT, SIG_DFL);
        { OnTerminatingSignal cleanup(report_outer); }
        ::raise(SIGINT);
    });
    ASSERT_TRUE(WIFSIGNALED(released.status));
    EXPECT_EQ(WTERMSIG(released.status), SIGINT);
    EXPECT_EQ(released.reported, "");
}

// Registrations of one cleanup share its place: however many are alive at
// once (a child process each), it runs while any of them is, once. Past
// eight different cleanups at once a registration fails aloud.
TEST(TerminatingSignals, EveryRegistrationCountsHoweverManyAreAlive) {
    ChildEnd shared = in_child([] {
        ::signal(SIGTERM, SIG_DFL);
        std::vector<std::unique_ptr<OnTerminatingSignal>> registrations;
        for (int i = 0; i < 20; ++i) registrations.push_back(std::make_unique<OnTerminatingSignal>(report_outer));
        // The earliest go first; the one left is the twentieth.
        for (int i = 0; i < 19; ++i) registrations[i].reset();
        ::raise(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(shared.status)) << shared.status;
    EXPECT_EQ(WTERMSIG(shared.status), SIGTERM);
    EXPECT_EQ(shared.reported, "o");

    ChildEnd different = in_child([] {
        ::signal(SIGTERM, SIG_DFL);
        const SignalCleanup each[] = {report_digit<1>, report_digit<2>, report_digit<3>, report_digit<4>,
                                      report_digit<5>, report_digit<6>, report_digit<7>, report_digit<8>};
        std::vector<std::unique_ptr<OnTerminatingSignal>> registrations;
        for (SignalCleanup cleanup : each) registrations.push_back(std::make_unique<OnTerminatingSignal>(cleanup));
        try {
            OnTerminatingSignal ninth(report_digit<9>);
        } catch (const std::logic_error&) {
            (void)!::write(g_cleanup_report_fd, "!", 1);
        }
        ::raise(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(different.status)) << different.status;
    EXPECT_EQ(different.reported, "!87654321");
}

// Held back, a signal is taken in ordinary context where the holder waits
// and then ends the process by that signal, cleanups first; one the process
// ignores is neither taken nor ends it (`nohup` keeps working).
TEST(TerminatingSignals, AHeldSignalIsTakenWhereTheHolderWaitsAndThenEndsTheProcess) {
    ChildEnd taken = in_child([] {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_IGN);
        OnTerminatingSignal cleanup(report_outer);
        cli::sys::TerminatingSignalsHeld held;
        ::raise(SIGHUP);
        if (cli::sys::take_terminating_signal(std::chrono::milliseconds(0)) != 0) ::_exit(3);
        ::raise(SIGTERM);
        const int sig = cli::sys::take_terminating_signal(std::chrono::milliseconds(0));
        (void)!::write(g_cleanup_report_fd, sig == SIGTERM ? "t" : "?", 1);
        held.end_by(sig);
    });
    ASSERT_TRUE(WIFSIGNALED(taken.status)) << taken.status;
    EXPECT_EQ(WTERMSIG(taken.status), SIGTERM);
    EXPECT_EQ(taken.reported, "to");
}

// A signal that another thread takes while a step is under way (a child
// started but not yet enrolled) has its cleanups wait until the step is
// done, then ends the process.
TEST(TerminatingSignals, ACleanupOnAnotherThreadWaitsForAStepUnderWay) {
    ChildEnd end = in_child([] {
        ::signal(SIGTERM, SIG_DFL);
        OnTerminatingSignal cleanup(report_outer);
        std::thread taker([] {
            for (;;) ::pause();
        });
        taker.detach();
        {
            const cli::sys::WholeStep step;
            // Held back here, so the other thread takes it.
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (void)!::write(g_cleanup_report_fd, "s", 1);
        }
        for (;;) ::pause();
    });
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), SIGTERM);
    EXPECT_EQ(end.reported, "so");
}
