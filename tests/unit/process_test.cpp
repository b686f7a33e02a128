#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "children.hpp"
#include "fd_capture.hpp"
#include "run.hpp"
#include "sys/socket_server.hpp"

namespace proc = cli::sys::process;
using namespace std::chrono_literals;

namespace {

proc::Outcome sh(const std::string& script, proc::Options options = {}) {
    return proc::run("sh", {"-c", script}, options);
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Process, CapturesBothStreamsAndExitCode) {
    struct Case {
        std::string script;
        int exit_code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"printf 'one\\ntwo'", 0, "one\ntwo", ""},
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"exit 44", 44, "", ""},
        {"printf 'a\\0b'", 0, std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto o = sh(c.script);
        EXPECT_TRUE(o.started);
        EXPECT_FALSE(o.timed_out);
        EXPECT_EQ(o.exit_code, c.exit_code);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.succeeded(), c.exit_code == 0);
    }
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer on both streams at once, interleaved.
    proc::Options opt;
    opt.timeout = 20s;
    const std::string out_line(70, 'o'), err_line(90, 'e');
    auto o = sh("i=0; while [ $i -lt 2000 ]; do echo " + out_line + "; echo " + err_line + " >&2; i=$((i+1)); done",
                opt);
    ASSERT_TRUE(o.succeeded()) << o.error_text;
    std::string want_out, want_err;
    for (int i = 0; i < 2000; ++i) {
        want_out += out_line + "\n";
        want_err += err_line + "\n";
    }
    EXPECT_EQ(o.out, want_out);
    EXPECT_EQ(o.err, want_err);
}

TEST(Process, StdinDataReachesChildAndLargeInputIsNotLost) {
    std::string big(300000, 'x');
    proc::Options opt;
    opt.stdin_data = big + "\nend";
    auto o = proc::run("wc", {"-c"}, opt);
    ASSERT_TRUE(o.succeeded()) << o.error_text;
    EXPECT_EQ(std::stoul(o.out), big.size() + 4);

    // Without data the child reads end of file at once, never our terminal.
    auto none = proc::run("cat", {}, {});
    EXPECT_TRUE(none.succeeded());
    EXPECT_EQ(none.out, "");
}

TEST(Process, ChildThatIgnoresItsInputDoesNotKillUs) {
    // The write fails with a broken pipe; that must stay a quiet failure.
    proc::Options opt;
    opt.stdin_data = std::string(1 << 20, 'y');
    auto o = proc::run("true", {}, opt);
    EXPECT_TRUE(o.succeeded());
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    const std::vector<std::string> args = {"$HOME", "a b", "`id`", "x;y", "*", "'\"", "", "new\nline", "&&", "|"};
    auto o = proc::run("printf", [&] {
        std::vector<std::string> a{"[%s]\\n"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }(), {});
    ASSERT_TRUE(o.succeeded()) << o.error_text;
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(o.out, expected);
}

TEST(Process, ProgramThatCannotStartIsNotANonZeroExit) {
    testsupport::TempDir dir;
    auto not_exec = dir.path() / "plain";
    testsupport::write_file(not_exec, "#!/bin/sh\necho hi\n");

    struct Case {
        std::string program;
        std::string error_part;
        int error_number;
    };
    const Case cases[] = {
        {"olvy-no-such-program-anywhere", "No such file or directory", ENOENT},
        {(dir.path() / "missing").string(), "No such file or directory", ENOENT},
        {not_exec.string(), "Permission denied", EACCES},
        {"", "No such file or directory", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto o = proc::run(c.program, {}, {});
        EXPECT_FALSE(o.started);
        EXPECT_FALSE(o.succeeded());
        EXPECT_EQ(o.exit_code, -1);
        EXPECT_NE(o.error_text.find(c.error_part), std::string::npos) << o.error_text;
        EXPECT_EQ(o.error_number, c.error_number);
    }

    // Found on PATH but not runnable is not the same as absent.
    proc::Options on_path;
    on_path.env = {{"PATH", dir.path().string()}};
    EXPECT_EQ(proc::run("plain", {}, on_path).error_number, EACCES);
    EXPECT_EQ(proc::run("absent", {}, on_path).error_number, ENOENT);

    proc::Options bad_cwd;
    bad_cwd.cwd = dir.path() / "no-such-dir";
    auto o = proc::run("true", {}, bad_cwd);
    EXPECT_FALSE(o.started);
    EXPECT_FALSE(o.error_text.empty());
    EXPECT_EQ(o.error_number, ENOENT);
}

TEST(Process, TimeoutKillsTheChildAndItsGroupPromptly) {
    testsupport::TempDir dir;
    auto pid_file = dir.path() / "grandchild.pid";
    proc::Options opt;
    // Long enough for a busy machine to start the shell, short of its sleeps.
    opt.timeout = 5s;
    auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the output pipe open; it must die with the group.
    auto o = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; sleep 30", opt);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(o.started);
    EXPECT_TRUE(o.timed_out);
    EXPECT_FALSE(o.succeeded());
    EXPECT_EQ(o.exit_code, -1);
    EXPECT_EQ(o.out, "started\n");
    EXPECT_LT(elapsed, 20s) << "waited for the sleeps";

    int grandchild = std::atoi(slurp(pid_file).c_str());
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !proc::is_running(grandchild);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);

    // A child that closes its streams but keeps running is still bounded.
    opt.timeout = 300ms;
    auto quiet = sh("exec >/dev/null 2>&1; sleep 30", opt);
    EXPECT_TRUE(quiet.timed_out);
}

// The child's end ends the wait, with a time-out or without: what it wrote
// is kept, and a process it left behind holding its pipes (a credential
// daemon, an SSH master) is neither waited for nor heard later.
TEST(Process, ChildsEndEndsTheWaitThoughWhatItLeftHoldsThePipes) {
    for (auto timeout : {0ms, 30000ms}) {
        SCOPED_TRACE(timeout.count());
        testsupport::TempDir dir;
        const auto pid_file = dir.path() / "leftover.pid";
        proc::Options opt;
        opt.timeout = timeout;
        const auto start = std::chrono::steady_clock::now();
        auto o = sh("(sleep 1; echo late; echo late >&2; sleep 60) & echo $! > '" + pid_file.string() +
                        "'; echo done; echo said >&2; exit 3",
                    opt);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const int leftover = std::atoi(slurp(pid_file).c_str());
        ASSERT_GT(leftover, 0);
        ::kill(leftover, SIGKILL);
        EXPECT_FALSE(o.cut_short());
        EXPECT_EQ(o.exit_code, 3);
        EXPECT_EQ(o.out, "done\n");
        EXPECT_EQ(o.err, "said\n");
        EXPECT_LT(elapsed, 25s);
    }
}

// Past the cap on what is kept of both streams together, the child is
// stopped and the call fails as at a time-out.
TEST(Process, OutputPastItsCapStopsTheChild) {
    for (auto timeout : {0ms, 30000ms}) {
        SCOPED_TRACE(timeout.count());
        testsupport::TempDir dir;
        const auto pid_file = dir.path() / "talker.pid";
        proc::Options opt;
        opt.timeout = timeout;
        opt.max_output = 100000;
        auto o = sh("echo $$ > '" + pid_file.string() + "'; exec yes", opt);
        EXPECT_TRUE(o.output_capped);
        EXPECT_FALSE(o.timed_out);
        EXPECT_TRUE(o.cut_short());
        EXPECT_FALSE(o.succeeded());
        EXPECT_EQ(o.exit_code, -1);
        EXPECT_EQ(o.out.size(), 100000u);
        EXPECT_FALSE(proc::is_running(std::atoi(slurp(pid_file).c_str())));
    }
    struct Case {
        const char* script;
        bool capped;
    };
    const Case cases[] = {{"printf 12345; printf 678 >&2", false}, {"printf 123456; printf 78901 >&2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        proc::Options opt;
        opt.max_output = 10;
        auto o = sh(c.script, opt);
        EXPECT_EQ(o.output_capped, c.capped);
        EXPECT_EQ(o.succeeded(), !c.capped);
        EXPECT_EQ(o.out.size() + o.err.size(), c.capped ? 10u : 8u);
    }
}

TEST(Process, FastChildWithTimeoutReportsItsOwnExit) {
    proc::Options opt;
    opt.timeout = 5s;
    auto o = sh("echo fine; exit 7", opt);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 7);
    EXPECT_EQ(o.out, "fine\n");
}

TEST(Process, EnvironmentChangesAndWorkingDirectory) {
    ::setenv("OLVY_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("OLVY_PROCESS_TEST_DROP", "dropped", 1);
    testsupport::TempDir dir;
    proc::Options opt;
    opt.env = {{"OLVY_PROCESS_TEST_NEW", "new value"}, {"OLVY_PROCESS_TEST_DROP", std::nullopt},
               {"OLVY_PROCESS_TEST_KEEP", "replaced"}};
    opt.cwd = dir.path();
    auto o = sh("echo \"${OLVY_PROCESS_TEST_NEW}|${OLVY_PROCESS_TEST_DROP-unset}|$OLVY_PROCESS_TEST_KEEP\"; pwd -P",
                opt);
    ::unsetenv("OLVY_PROCESS_TEST_KEEP");
    ::unsetenv("OLVY_PROCESS_TEST_DROP");
    ASSERT_TRUE(o.succeeded()) << o.error_text;
    EXPECT_EQ(o.out, "new value|unset|replaced\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, SearchesThePathGivenToTheChild) {
    testsupport::TempDir dir;
    auto tool = dir.path() / "olvy-fake-tool";
    testsupport::write_file(tool, "#!/bin/sh\necho \"fake:$1\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    proc::Options opt;
    opt.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
    auto o = proc::run("olvy-fake-tool", {"x y"}, opt);
    ASSERT_TRUE(o.succeeded()) << o.error_text;
    EXPECT_EQ(o.out, "fake:x y\n");
    EXPECT_FALSE(proc::run("olvy-fake-tool", {}, {}).started);
}

// A relative PATH entry names a folder of the child's, as for a shell that
// runs `cd <folder> && tool`: a tool there is found, not one in our own
// folder under that name. An empty entry is never searched.
TEST(Process, ARelativePathEntryIsSearchedFromTheChildsFolder) {
    testsupport::TempDir ours, theirs;
    const auto place = [](const std::filesystem::path& file, const std::string& says) {
        std::filesystem::create_directories(file.parent_path());
        testsupport::write_file(file, "#!/bin/sh\necho " + says + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    };
    struct Case {
        const char* name;
        const char* path;
        bool in_ours;
        const char* in_theirs;  // where in the child's folder, or nullptr
        const char* says;       // nullptr: not found
    };
    const Case cases[] = {
        {"in the child's folder", "tools:/usr/bin:/bin", false, "tools", "theirs"},
        {"in both folders", "/usr/bin:./tools", true, "tools", "theirs"},
        {"in ours alone", "tools:/usr/bin:/bin", true, nullptr, nullptr},
        {"an empty entry", ":/usr/bin:/bin", false, ".", nullptr},
    };
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(ours.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ours.path() / "tools");
        std::filesystem::remove_all(theirs.path() / "ui");
        std::filesystem::create_directories(theirs.path() / "ui");
        if (c.in_ours) place(ours.path() / "tools" / "olvy-fake-tool", "ours");
        if (c.in_theirs) place(theirs.path() / "ui" / c.in_theirs / "olvy-fake-tool", "theirs");
        proc::Options opt;
        opt.cwd = theirs.path() / "ui";
        opt.env = {{"PATH", c.path}};
        const proc::Outcome o = proc::run("olvy-fake-tool", {}, opt);
        if (c.says) {
            EXPECT_TRUE(o.succeeded()) << o.error_text;
            EXPECT_EQ(o.out, std::string(c.says) + "\n");
        } else {
            EXPECT_FALSE(o.started) << o.out;
            EXPECT_EQ(o.error_number, ENOENT);
            EXPECT_EQ(o.error_text, "No such file or directory (os error 2)");
        }
    }
    std::filesystem::current_path(before);
}

TEST(Process, DiscardedAndSignalledOutcomes) {
    proc::Options opt;
    opt.stdout_mode = proc::Output::Null;
    auto o = sh("echo hidden; echo shown >&2", opt);
    EXPECT_TRUE(o.succeeded());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "shown\n");

    auto killed = sh("kill -TERM $$");
    EXPECT_TRUE(killed.started);
    EXPECT_FALSE(killed.timed_out);
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(Process, OutputSentToOurStandardErrorNeverReachesOurStandardOutput) {
    proc::Options opt;
    opt.stdout_mode = proc::Output::ToStderr;
    opt.stderr_mode = proc::Output::Inherit;
    proc::Outcome o;
    auto streams = testsupport::capture_fds([&] { o = sh("echo out; echo err >&2; exit 5", opt); });
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.exit_code, 5);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(streams.out, "");
    EXPECT_EQ(streams.err, "out\nerr\n");
}

TEST(Process, DetachedChildRunsOnItsOwnAndIsReapedWithoutBlocking) {
    testsupport::TempDir dir;
    auto marker = dir.path() / "marker";
    proc::DetachedOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"OLVY_DETACHED_VALUE", "v1"}};
    auto pid = proc::spawn_detached("sh", {"-c", "sleep 0.2; echo \"$OLVY_DETACHED_VALUE $(pwd -P)\" > marker; "
                                              "cut -d' ' -f6 /proc/$$/stat > sid; exit 5"},
                                    opt);
    ASSERT_TRUE(pid.ok()) << pid.error().chain();
    EXPECT_FALSE(proc::try_reap(*pid).has_value());
    EXPECT_TRUE(proc::is_running(*pid));

    std::optional<int> status;
    for (int i = 0; i < 500 && !status; ++i) {
        status = proc::try_reap(*pid);
        if (!status) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 5);
    EXPECT_EQ(slurp(marker), "v1 " + std::filesystem::canonical(dir.path()).string() + "\n");
    // A new session: the child leads it.
    EXPECT_EQ(std::atoi(slurp(dir.path() / "sid").c_str()), *pid);
    EXPECT_FALSE(proc::is_running(*pid));

    auto missing = proc::spawn_detached("olvy-no-such-program-anywhere", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(Process, ForceStopEndsARunningProcess) {
    auto pid = proc::spawn_detached("sleep", {"30"});
    ASSERT_TRUE(pid.ok());
    ASSERT_TRUE(proc::force_stop(*pid).ok());
    std::optional<int> status;
    for (int i = 0; i < 200 && !status; ++i) {
        status = proc::try_reap(*pid);
        if (!status) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, -1);
}

namespace {

// A detached process that runs until killed, with the arguments a service
// of ours carries; killed and collected when the test ends.
struct Sleeper {
    int pid = -1;
    Sleeper() {
        auto p = proc::spawn_detached("sh", {"-c", "sleep 30; :", "x", "db", "agent", "run", "--host", "127.0.0.1",
                                             "--port", "4060", "--token", "--port"});
        EXPECT_TRUE(p.ok());
        pid = p.ok() ? *p : -1;
        // Until the new program is loaded the child shows our command line.
        for (int i = 0; i < 400 && pid > 0 && !slurp("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sh"); ++i)
            std::this_thread::sleep_for(5ms);
    }
    ~Sleeper() { proc::kill_and_reap(pid); }
};

}  // namespace

TEST(Process, IdsThatMustNeverBeSignalled) {
    Sleeper live;
    ASSERT_GT(live.pid, 0);
    // Cast to a process id, 2^32 - pid would be -pid: that process's whole group.
    const std::uint64_t wraps_to_group = (std::uint64_t{1} << 32) - static_cast<std::uint64_t>(live.pid);
    for (std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{1}, static_cast<std::uint64_t>(::getpid()),
                              std::uint64_t{2147483648}, std::uint64_t{4294967295}, wraps_to_group}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(proc::is_signallable_pid(pid));
        auto stopped = proc::force_stop(pid);
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().message(), "process id " + std::to_string(pid) + " cannot be stopped");
    }
    EXPECT_TRUE(proc::is_running(live.pid));
    EXPECT_FALSE(proc::try_reap(live.pid).has_value());
    EXPECT_TRUE(proc::is_signallable_pid(2147483647));
}

TEST(Process, EndedProcessesAreNotOursAndStoppingThemSucceeds) {
    // A child that has exited but is not collected yet: a zombie.
    auto zombie = proc::spawn_detached("true", {});
    ASSERT_TRUE(zombie.ok());
    while (proc::is_running(*zombie)) std::this_thread::sleep_for(5ms);
    proc::kill_and_reap(*zombie);
    // Collected: no such process any more.
    EXPECT_TRUE(proc::force_stop(static_cast<std::uint64_t>(*zombie)).ok());

    // A running one: gone once the stop returns.
    auto running = proc::spawn_detached("sleep", {"30"});
    ASSERT_TRUE(running.ok());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(proc::force_stop(static_cast<std::uint64_t>(*running), 30s).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "waited out the whole bound";
    EXPECT_FALSE(proc::is_running(*running));
    EXPECT_EQ(proc::try_reap(*running), -1);
}

// ---------------------------------------------------------------- the signal forwarder

namespace {

using proc::detail::RunningChild;

// A child of this process: it ends at once with `code`, or (-1) waits for a
// signal.
pid_t fork_child(bool own_group, int code) {
    // Held back until the child has SIGTERM's default action, not ours.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_group) ::setpgid(0, 0);
        ::signal(SIGTERM, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        if (code < 0)
            for (;;) ::pause();
        ::_exit(code);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

}  // namespace

// A child's slot in the table the signal handler reads is given up when the
// child is collected, before anything else (run() then reads what its pipes
// still hold): no signal goes to its id once the system may hand it on.
TEST(Process, ACollectedChildIsNoLongerSignalled) {
    for (bool own_group : {false, true}) {
        SCOPED_TRACE(own_group);
        RunningChild ended_by_itself;
        const pid_t pid = fork_child(own_group, 7);
        ASSERT_GT(pid, 0);
        ended_by_itself.track(pid, own_group);
        EXPECT_TRUE(RunningChild::forwarded_to(pid));
        std::optional<int> status;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!ended_by_itself.collect(false, status) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(RunningChild::forwarded_to(pid));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "collected";

        RunningChild killed;
        const pid_t sleeper = fork_child(own_group, -1);
        ASSERT_GT(sleeper, 0);
        killed.track(sleeper, own_group);
        status.reset();
        EXPECT_FALSE(killed.collect(false, status));
        EXPECT_TRUE(RunningChild::forwarded_to(sleeper));
        ::kill(sleeper, SIGKILL);
        EXPECT_TRUE(killed.collect(true, status));
        EXPECT_FALSE(RunningChild::forwarded_to(sleeper));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
}

// A child whose slot the signal handler has taken is the handler's to
// signal and collect; its run() then finds it collected and lets it be.
TEST(Process, AChildTheSignalHandlerTookIsCollectedOnce) {
    const pid_t tester = ::fork();
    if (tester == 0) {
        // The signal that follows the cleanups then reaches this, not the default.
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        ::sigaction(SIGTERM, &quiet, nullptr);
        int failed = 1;
        {
            RunningChild child;
            const pid_t pid = fork_child(false, -1);
            child.track(pid, false);
            ::raise(SIGTERM);
            std::optional<int> status;
            const bool ended = child.collect(true, status);
            if (ended && !status && !RunningChild::forwarded_to(pid) && ::waitpid(pid, nullptr, WNOHANG) == -1)
                failed = 0;
        }
        ::_exit(failed);
    }
    ASSERT_GT(tester, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace {

// Waits a generous while for a child of this process to end and collects
// it; false (after killing and collecting it) when it would not.
bool ends_on_its_own(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace

// Left before its child is collected (an exception out of run()), the
// child goes with every process of its group, and is collected.
TEST(Process, AChildLeftUncollectedIsEndedAndCollected) {
    for (bool own_group : {false, true}) {
        SCOPED_TRACE(own_group);
        pid_t pid = -1;
        pid_t group_member = -1;
        {
            RunningChild left;
            pid = fork_child(own_group, -1);
            ASSERT_GT(pid, 0);
            if (own_group) {
                // Its group exists before another joins it, whichever runs first.
                ::setpgid(pid, pid);
                group_member = ::fork();
                if (group_member == 0) {
                    ::setpgid(0, pid);
                    for (;;) ::pause();
                }
                ASSERT_GT(group_member, 0);
                ::setpgid(group_member, pid);
            }
            ASSERT_TRUE(left.track(pid, own_group));
        }
        EXPECT_FALSE(RunningChild::forwarded_to(pid));
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        EXPECT_TRUE(r < 0 && errno == ECHILD) << "left uncollected";
        if (r == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (group_member > 0) {
            EXPECT_TRUE(ends_on_its_own(group_member)) << "its group outlived it";
        }
    }
}

// Past the room of the table a terminating signal reads, a child is not
// started and run() says why; room made, it starts again.
TEST(Process, AChildThatCannotBeEnrolledIsNotStarted) {
    std::vector<std::unique_ptr<RunningChild>> enrolled;
    std::vector<pid_t> pids;
    for (int i = 0; i < 10000; ++i) {
        const pid_t pid = fork_child(false, -1);
        ASSERT_GT(pid, 0);
        auto child = std::make_unique<RunningChild>();
        if (!child->track(pid, false)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        enrolled.push_back(std::move(child));
        pids.push_back(pid);
    }
    // One on every thread a local service judges on, and the one serving.
    EXPECT_GT(enrolled.size(), cli::sys::socket_server::kServiceJudges);

    testsupport::TempDir dir;
    const std::filesystem::path mark = dir.path() / "started";
    const std::string touch = "echo > '" + mark.string() + "'";
    const proc::Outcome refused = sh(touch);
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.error_number, EAGAIN);
    EXPECT_EQ(refused.error_text, "too many programs running at once (" + std::to_string(enrolled.size()) +
                                      " at most); try again once one has ended");
    EXPECT_FALSE(std::filesystem::exists(mark));

    enrolled.pop_back();
    EXPECT_TRUE(sh(touch).succeeded());
    EXPECT_TRUE(std::filesystem::exists(mark));

    enrolled.clear();
    for (const pid_t pid : pids) {
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid << " left uncollected";
        EXPECT_EQ(errno, ECHILD);
    }
}

// A child that leads its own group (a build, or one given a time-out) is
// stopped with all its group when a terminating signal ends this process:
// a step it started that ignores the signal and outlives it goes too.
TEST(Process, ASignalThatEndsUsStopsTheChildsWholeGroup) {
    struct Case {
        const char* name;
        proc::Options options;
    };
    proc::Options build;
    build.own_group = true;
    proc::Options bounded;
    bounded.timeout = 60s;
    for (const Case& c : {Case{"own group", build}, Case{"time-out", bounded}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::filesystem::path step_file = dir.path() / "step";
        const pid_t tester = ::fork();
        if (tester == 0) {
            std::thread signaller([&] {
                for (int i = 0; i < 20000 && slurp(step_file).empty(); ++i) std::this_thread::sleep_for(1ms);
                ::kill(::getpid(), SIGTERM);
            });
            signaller.detach();
            sh("sh -c 'trap \"\" TERM; echo $$ > \"$1\".new; mv \"$1\".new \"$1\"; exec sleep 60' - '" +
                   step_file.string() + "' & wait",
               c.options);
            ::_exit(0);  // only when the signal did not end us
        }
        ASSERT_GT(tester, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(tester, &status, 0), tester);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        const std::string step = slurp(step_file);
        ASSERT_FALSE(step.empty());
        const pid_t pid = std::stoi(step);
        // Killed, it may wait for a core before it is gone.
        const auto gone_now = [pid] {
            const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
            return stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
        };
        bool gone = gone_now();
        for (int i = 0; i < 500 && !gone; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            gone = gone_now();
        }
        if (!gone) ::kill(pid, SIGKILL);
        EXPECT_TRUE(gone) << "the step outlived the signal";
    }
}

namespace {

// A new pseudo-terminal's master side (-1 when none could be had) and the
// name of its other side.
int open_terminal(std::string& name) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return -1;
    }
    name = ::ptsname(master);
    return master;
}

// What the terminal holds now for its master side.
std::string drain(int master) {
    std::string seen;
    for (pollfd left {master, POLLIN, 0}; ::poll(&left, 1, 0) > 0 && (left.revents & POLLIN) != 0;) {
        char chunk[256];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    return seen;
}

// The state /proc shows for a process: 'T' when stopped, '\0' once gone.
char state_of(pid_t pid) {
    const std::string stat = testsupport::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Waits, bounded by time only against a hang, until `done` holds.
template <class Done>
bool eventually(Done done) {
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

}  // namespace

// A child in a group of its own is a background job to our terminal: with
// `stty tostop`, its writes there and its change of the terminal's modes go
// through rather than stop it (and our wait with it); a read there fails.
TEST(Process, AChildInItsOwnGroupIsNeverStoppedByOurTerminal) {
    std::string terminal;
    const int master = open_terminal(terminal);
    ASSERT_GE(master, 0);
    const pid_t tester = ::fork();
    if (tester == 0) {
        ::close(master);
        ::setsid();
        const int slave = ::open(terminal.c_str(), O_RDWR);  // our controlling terminal, we its foreground
        termios modes {};
        if (slave < 0 || ::tcgetattr(slave, &modes) != 0) ::_exit(90);
        modes.c_lflag |= TOSTOP;
        if (::tcsetattr(slave, TCSANOW, &modes) != 0) ::_exit(91);
        ::dup2(slave, STDERR_FILENO);
        proc::Options o;
        o.own_group = true;
        o.stdin_mode = proc::Input::Null;
        o.stdout_mode = proc::Output::ToStderr;
        o.stderr_mode = proc::Output::Inherit;
        const proc::Outcome outcome = proc::run(
            "sh", {"-c", "echo written; stty -echo </dev/tty; if read x </dev/tty; then echo read-went; else echo read-failed; fi"},
            o);
        ::_exit(outcome.succeeded() ? 0 : 92);
    }
    ASSERT_GT(tester, 0);
    std::string seen;
    int status = 0;
    bool ended = false;
    // Bounded only against a stopped child's hang, by time: once the
    // terminal's other side is closed, poll returns at once.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd readable {master, POLLIN, 0};
        const int ready = ::poll(&readable, 1, 10);
        if (ready > 0 && (readable.revents & POLLIN) == 0) std::this_thread::sleep_for(10ms);
        if (ready > 0 && (readable.revents & POLLIN) != 0) {
            char chunk[256];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0) seen.append(chunk, static_cast<std::size_t>(n));
        }
        ended = ::waitpid(tester, &status, WNOHANG) == tester;
    }
    if (!ended) {
        ::kill(tester, SIGKILL);
        ::waitpid(tester, &status, 0);
    }
    seen += drain(master);
    ::close(master);
    ASSERT_TRUE(ended) << "the child was stopped by the terminal: " << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << seen;
    EXPECT_NE(seen.find("written"), std::string::npos) << seen;
    EXPECT_NE(seen.find("read-failed"), std::string::npos) << seen;
}

// A build in a group of its own is out of the terminal's reach, so ^Z
// stops only us. As a shell does for a job, our stop (^Z, or a read or
// write of the terminal from the background) stops the build's whole group
// first, a step that ignores SIGTSTP too, and then us by that signal; `fg`
// continues us and the build with us. A stop we were started with ignored
// stays ignored. Ended while stopped, as a shell's `kill %1` does (the
// signal, then SIGCONT, to our group), we pass the signal on and continue
// the build, so that its own handlers run before we end by it. Played as a
// shell would: a session on a terminal whose foreground group is ours, its
// leader waiting for us.
TEST(Process, OurStopStopsABuildsGroupAndOurContinueContinuesIt) {
    struct Case {
        const char* name;
        int signal;
        bool by_key;
        bool started_ignored;
        int then_ended_by = 0;  // sent to our stopped group, then SIGCONT
    };
    const Case cases[] = {
        {"^Z at the terminal", SIGTSTP, true, false},
        {"a read from the background", SIGTTIN, false, false},
        {"a write from the background", SIGTTOU, false, false},
        {"^Z ignored from the start", SIGTSTP, true, true},
        {"^Z, then TERM and CONT", SIGTSTP, true, false, SIGTERM},
        {"^Z, then HUP and CONT", SIGTSTP, true, false, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::filesystem::path ticks = dir.path() / "ticks", go = dir.path() / "go",
                                    group_file = dir.path() / "group", stops = dir.path() / "stops",
                                    trapped = dir.path() / "trapped";
        std::string terminal;
        const int master = open_terminal(terminal);
        ASSERT_GE(master, 0);
        int ours_pipe[2];
        ASSERT_EQ(::pipe(ours_pipe), 0);
        const pid_t shell = ::fork();
        if (shell == 0) {
            ::close(master);
            ::close(ours_pipe[0]);
            ::setsid();
            const int slave = ::open(terminal.c_str(), O_RDWR);  // our controlling terminal
            if (slave < 0) ::_exit(90);
            if (c.started_ignored) ::signal(c.signal, SIG_IGN);
            const pid_t us = ::fork();
            if (us == 0) {
                ::setpgid(0, 0);
                while (::tcgetpgrp(slave) != ::getpid()) std::this_thread::sleep_for(1ms);
                ::dup2(slave, STDOUT_FILENO);
                proc::record_start_signals();
                proc::Options o;
                o.own_group = true;
                o.cwd = dir.path();
                o.stdout_mode = proc::Output::Null;
                o.stderr_mode = proc::Output::Null;
                const proc::Outcome outcome = proc::run(
                    "sh",
                    {"-c", "trap 'echo TERM > trapped; exit 3' TERM; trap 'echo HUP > trapped; exit 3' HUP; "
                           "(trap '' TSTP; while [ ! -e go ]; do echo tick >> ticks; sleep 0.02; done) & "
                           "echo $$ > group.new; mv group.new group; wait"},
                    o);
                const std::string report = outcome.succeeded() ? "build done\n" : "build failed\n";
                (void)!::write(STDOUT_FILENO, report.data(), report.size());
                ::_exit(outcome.succeeded() ? 0 : 92);
            }
            ::setpgid(us, us);
            ::tcsetpgrp(slave, us);
            (void)!::write(ours_pipe[1], &us, sizeof us);
            // Each stop of ours noted, as the shell reports it.
            for (int status = 0; ::waitpid(us, &status, WUNTRACED) == us;) {
                if (WIFSTOPPED(status)) {
                    const std::string line = std::to_string(WSTOPSIG(status)) + "\n";
                    const int noted = ::open(stops.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                    (void)!::write(noted, line.data(), line.size());
                    ::close(noted);
                    continue;
                }
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
            }
            ::_exit(93);
        }
        ASSERT_GT(shell, 0);
        ::close(ours_pipe[1]);
        pid_t us = -1;
        (void)!::read(ours_pipe[0], &us, sizeof us);
        ::close(ours_pipe[0]);
        pid_t build = -1;
        const auto size_of = [&] {
            std::error_code ec;
            const auto size = std::filesystem::file_size(ticks, ec);
            return ec ? std::uintmax_t{0} : size;
        };
        const auto build_group = [&] {
            std::vector<pid_t> members;
            for (pid_t pid : testsupport::session_processes(shell)) {
                const auto ids = testsupport::process_ids(pid);
                if (ids && ids->group == build) members.push_back(pid);
            }
            return members;
        };
        // A shell that has just started a command (by vfork) waits for it
        // uninterruptibly, 'D', until that child, stopped too, goes on.
        const auto all_stopped = [&](const std::vector<pid_t>& pids) {
            return !pids.empty() && std::all_of(pids.begin(), pids.end(), [](pid_t p) {
                const char state = state_of(p);
                return state == 'T' || state == 'D';
            });
        };
        const auto none_stopped = [&](const std::vector<pid_t>& pids) {
            return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return state_of(p) == 'T'; });
        };
        const auto states = [&] {
            std::string text;
            for (pid_t pid : build_group()) text += std::to_string(pid) + ":" + state_of(pid) + " ";
            return text;
        };
        const auto growing = [&] {
            const auto from = size_of();
            return eventually([&] { return size_of() > from; });
        };
        // Never 0 or -1, which would reach our own group or every process.
        const auto signal_to = [](pid_t pid, int sig) {
            if (pid > 1) ::kill(pid, sig);
        };
        const auto signal_group = [](pid_t leader, int sig) {
            if (leader > 1) ::kill(-leader, sig);
        };
        const auto tear_down = [&] {
            testsupport::write_file(go, "");
            signal_group(build, SIGCONT);
            signal_to(us, SIGCONT);
        };

        EXPECT_GT(us, 0);
        EXPECT_TRUE(eventually([&] { return size_of() > 0 && std::filesystem::exists(group_file); }))
            << "the build never began";
        build = std::atoi(slurp(group_file).c_str());
        if (c.by_key) {
            termios modes {};
            ::tcgetattr(master, &modes);
            EXPECT_EQ(::write(master, &modes.c_cc[VSUSP], 1), 1);
        } else {
            signal_to(us, c.signal);
        }
        if (c.started_ignored) {
            EXPECT_TRUE(growing()) << "the build stopped";
            EXPECT_NE(state_of(us), 'T');
            EXPECT_TRUE(none_stopped(build_group()));
        } else {
            EXPECT_TRUE(eventually([&] { return state_of(us) == 'T'; })) << "we did not stop";
            EXPECT_TRUE(eventually([&] { return all_stopped(build_group()); }))
                << "the build's group runs on: " << states();
            const auto stopped_at = size_of();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(size_of(), stopped_at) << "the build wrote while stopped";
            EXPECT_TRUE(eventually([&] { return std::filesystem::exists(stops); }));
            EXPECT_EQ(slurp(stops), std::to_string(c.signal) + "\n") << "not stopped by the signal's own default";
            if (c.then_ended_by != 0) {
                signal_group(us, c.then_ended_by);
            } else {
                // As `fg` does: to our group.
                signal_group(us, SIGCONT);
                EXPECT_TRUE(growing()) << "the build was not continued";
                EXPECT_TRUE(eventually([&] { return state_of(us) != 'T' && none_stopped(build_group()); }));
            }
        }
        int status = 0;
        bool ended = false;
        if (c.then_ended_by != 0) {
            signal_group(us, SIGCONT);
            ended = eventually([&] { return ::waitpid(shell, &status, WNOHANG) == shell; });
        }
        tear_down();
        if (!ended) ended = eventually([&] { return ::waitpid(shell, &status, WNOHANG) == shell; });
        if (!ended) {
            signal_to(us, SIGKILL);
            signal_group(build, SIGKILL);
            ::kill(shell, SIGKILL);
            ::waitpid(shell, &status, 0);
        }
        const std::string seen = drain(master);
        ::close(master);
        EXPECT_TRUE(ended);
        if (c.then_ended_by != 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 100 + c.then_ended_by) << status << " " << seen;
            const std::string name = c.then_ended_by == SIGTERM ? "TERM" : "HUP";
            EXPECT_EQ(slurp(trapped), name + "\n") << "the build's own handler did not run";
            EXPECT_TRUE(eventually([&] { return build_group().empty(); })) << "left of the build: " << states();
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << seen;
        EXPECT_NE(seen.find("build done"), std::string::npos) << seen;
    }
}

TEST(Process, ExecutablePathIsTheRunningProgram) {
    auto path = proc::executable_path();
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "unit_tests");
    EXPECT_TRUE(std::filesystem::exists(*path));
}
