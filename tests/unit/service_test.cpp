/*
 * Checks service control against real processes, sessions, sockets and locks, reading /proc to see
 * what became of them, so it runs on Linux only. The tests start detached children that lead their
 * own sessions, ask whether a recorded id is still the expected service, stop it, and look at who
 * is left. Children of this process stay as zombies until they are collected, so the helpers count
 * a zombie as ended and take care to collect. The later tests cover undoing a start that was not
 * kept, and the lock that makes two runs take turns.
 */
#include "sys/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "children.hpp"
#include "fd_capture.hpp"
#include "run.hpp"
#include "sys/process.hpp"
#include "sys/socket_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = cli::sys::process;
namespace service = cli::sys::service;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, which callers read as "process gone" or "not
// written yet". The text is read up to its end because files in /proc report a size of zero.
std::string proc_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A detached process (it leads its session) that runs until killed, with
// the arguments and environment a service of ours carries; killed with its
// group and collected when the test ends.
struct ServiceLike {
    int pid = -1;
    // After "-c" and the script, "x" becomes $0 and the further arguments $1 onwards; they change
    // nothing in the script but do show in the command line. Scripts given here end in "; :" or
    // "wait" because a shell may replace itself with its last command, and the command line would
    // then be that of sleep.
    explicit ServiceLike(const std::string& script, std::vector<std::string> more = {}) {
        proc::DetachedOptions options;
        options.env = {{"STUDIO_PORT", "4060"}, {"STUDIO_CONNECTIONS_FILE", "/f"}};
        std::vector<std::string> args = {"-c", script, "x"};
        args.insert(args.end(), more.begin(), more.end());
        auto p = proc::spawn_detached("sh", args, options);
        EXPECT_TRUE(p.ok());
        // After a failed start the id stays -1, which skips both the wait below and the clean-up.
        // The wait lasts at most 2000 rounds of 5 ms, about 10 seconds.
        pid = p.ok() ? *p : -1;
        // Until the new program is loaded the child shows our command line.
        for (int i = 0; i < 2000 && pid > 0 && !proc_text("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sh");
             ++i)
            std::this_thread::sleep_for(5ms);
    }
    ~ServiceLike() {
        // Negating the id addresses a group, so the guard matters: 0 would mean our own group, and
        // -1 would turn into process 1.
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        // Collects the leader so that no zombie is left behind for the tests that follow.
        proc::kill_and_reap(pid);
    }
    // A copy would kill and collect the same id twice, and by the second time the id could belong
    // to another process.
    ServiceLike(const ServiceLike&) = delete;
    ServiceLike& operator=(const ServiceLike&) = delete;
};

// The state letter stands two characters after the bracket that closes the name, as in "123
// (sleep) S". The search runs from the end because a name may itself contain a bracket. Without a
// bracket there was nothing to read, so the process is gone.
bool dead_or_zombie(int pid) {
    const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat[close + 2] == 'Z';
}

}  // namespace

TEST(Service, OursIsWhatTheRecordedProcessStillShows) {
    ServiceLike ours("sleep 600; :", {"db", "agent", "run", "--port", "4060"});
    ASSERT_GT(ours.pid, 0);
    const std::uint64_t pid = static_cast<std::uint64_t>(ours.pid);
    using Args = std::vector<service::Argument>;
    // The expected arguments begin after the program name, so "sh" is not among them.
    const Args exact = {"-c", "sleep 600; :", "x", "db", "agent", "run", "--port", "4060"};
    Args any_port = exact;
    // An argument without a value is a wildcard for exactly one argument, whatever its text.
    any_port.back().reset();
    Args other_port = exact;
    other_port.back() = "4061";
    const Args shorter(exact.begin(), exact.end() - 1);
    Args longer = exact;
    longer.push_back("extra");
    struct Case {
        const char* name;
        // An identity has two parts: the accepted command lines, of which one must match in full,
        // and the environment entries, which must all be present as whole entries. An empty part
        // asks for nothing, but leading the session is required in any case.
        service::Identity identity;
        bool ours;
    };
    const Case cases[] = {
        {"leading its session is enough when nothing else is asked", {}, true},
        {"the exact command line", {{exact}, {}}, true},
        {"any one argument in a wildcard's place", {{any_port}, {}}, true},
        {"another port", {{other_port}, {}}, false},
        {"a prefix of its command line", {{shorter}, {}}, false},
        {"more arguments than it has", {{longer}, {}}, false},
        {"one of several forms", {{other_port, exact}, {}}, true},
        {"its environment", {{}, {"STUDIO_PORT=4060", "STUDIO_CONNECTIONS_FILE=/f"}}, true},
        {"another port in its environment", {{}, {"STUDIO_PORT=4061", "STUDIO_CONNECTIONS_FILE=/f"}}, false},
        {"a prefix of an entry", {{}, {"STUDIO_PORT=406"}}, false},
        {"both, one wrong", {{exact}, {"STUDIO_CONNECTIONS_FILE=/g"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service::is_ours(pid, c.identity), c.ours);
    }
    // What is not ours is not signalled.
    service::stop(pid, {{other_port}, {}}, 100ms);
    // stop() makes the same identity check before it signals, so a wrong port leaves the process
    // running.
    EXPECT_FALSE(dead_or_zombie(ours.pid));
}

TEST(Service, StoppingTakesTheWholeGroupButOnlyFromItsLeader) {
    testsupport::TempDir dir;
    const fs::path worker_file = dir.path() / "worker";
    // The shell writes the id of its background sleep to the file and then waits, so leader and
    // worker live side by side in one session.
    ServiceLike leader("sleep 600 & echo $! > '" + worker_file.string() + "'; wait");
    ASSERT_GT(leader.pid, 0);
    for (int i = 0; i < 2000 && proc_text(worker_file).empty(); ++i) std::this_thread::sleep_for(5ms);
    const int worker = std::atoi(proc_text(worker_file).c_str());
    // atoi gives 0 for an empty file, and the ids 0 and 1 must not reach the calls below.
    ASSERT_GT(worker, 1);

    // The worker shares the session and the environment, but leads nothing.
    const service::Identity by_environment{{}, {"STUDIO_PORT=4060"}};
    EXPECT_FALSE(service::is_ours(static_cast<std::uint64_t>(worker), by_environment));
    service::stop(static_cast<std::uint64_t>(worker), by_environment, 100ms);
    EXPECT_FALSE(dead_or_zombie(worker));

    service::stop(static_cast<std::uint64_t>(leader.pid), by_environment, 5000ms);
    // Once its parent is gone the worker passes to another process to be collected, so it may be a
    // zombie for a while or vanish at once; both count as ended.
    EXPECT_TRUE(dead_or_zombie(worker));
    EXPECT_TRUE(dead_or_zombie(leader.pid));
    // stop() has collected the leader as well as ended it, so there is no child left here to reap.
    EXPECT_EQ(proc::try_reap(leader.pid), -1);
    leader.pid = -1;  // collected: its id is free for others now
}

// A session whose leader has a child leading a group of its own (as a
// child run with a time-out does), and keeps starting more of them while
// it is being stopped.
TEST(Service, StoppingTakesTheWholeSessionWhateverGroupEachLeads) {
    int ids[2];
    // The pipe carries the id of the first grandchild back to the test, which cannot learn it
    // otherwise. Close-on-exec keeps the ends out of programs started from here.
    ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        // Only calls that are safe after a fork of a threaded process.
        ::setsid();
        // One new child about every millisecond, up to 2000, keeps the session growing for two
        // seconds or more. A stop that listed the members only once would miss those started after
        // the listing.
        for (int started = 0; started < 2000; ++started) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::setpgid(0, 0);
                for (;;) ::pause();
            }
            // Only the first id is sent; if it cannot be written the leader ends, and the test
            // sees that nothing was told.
            if (started == 0 && ::write(ids[1], &child, sizeof child) != sizeof child) ::_exit(1);
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        for (;;) ::pause();
    }
    ::close(ids[1]);
    pid_t first = 0;
    const bool told = ::read(ids[0], &first, sizeof first) == sizeof first;
    ::close(ids[0]);
    // Ends what is left of the session before the leader, then collects the leader, which is a
    // child of this process.
    auto cleanup = [&] {
        for (pid_t left : testsupport::session_processes(leader)) ::kill(left, SIGKILL);
        ::kill(leader, SIGKILL);
        ::waitpid(leader, nullptr, 0);
    };
    // A failing ASSERT returns from the test at once, so the clean-up has to come before it.
    if (!told) cleanup();
    ASSERT_TRUE(told);
    // Let it grow a little first.
    for (int i = 0; i < 2000 && testsupport::session_processes(leader).size() < 10; ++i) std::this_thread::sleep_for(1ms);
    const auto ids_of_first = testsupport::process_ids(first);
    ASSERT_TRUE(ids_of_first.has_value());
    // The child leads its own group yet belongs to the leader's session, so a signal to the
    // leader's group alone would not reach it.
    EXPECT_EQ(ids_of_first->group, first);
    EXPECT_EQ(ids_of_first->session, leader);

    service::stop(static_cast<std::uint64_t>(leader), {}, 10s);
    const std::vector<pid_t> left = testsupport::session_processes(leader);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left.front();
    cleanup();
}

// An id is not ours if its process has ended, even while a zombie still holds the id, nor if it is
// one that must not be signalled at all.
TEST(Service, EndedAndForbiddenIdsAreNeverOurs) {
    auto zombie = proc::spawn_detached("true", {});
    ASSERT_TRUE(zombie.ok());
    while (proc::is_running(*zombie)) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(service::is_ours(static_cast<std::uint64_t>(*zombie), {}));
    proc::kill_and_reap(*zombie);
    // Now the child is collected and its id belongs to nothing; both the question and the stop
    // below have to cope with that.
    EXPECT_FALSE(service::is_ours(static_cast<std::uint64_t>(*zombie), {}));
    service::stop(static_cast<std::uint64_t>(*zombie), {}, 0ms);

    ServiceLike live("sleep 600; :");
    // Cut down to 32 bits this number becomes the negative of the live id, which kill() takes as a
    // whole group. With id 1000 it is 4294966296, which would turn into -1000.
    const std::uint64_t wraps_to_group = (std::uint64_t{1} << 32) - static_cast<std::uint64_t>(live.pid);
    // 0 means our own group to kill(), 1 is the init process, then comes this very process, and
    // 2147483648 is one more than a signed 32-bit id can hold.
    for (std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{1}, static_cast<std::uint64_t>(::getpid()),
                              std::uint64_t{2147483648}, wraps_to_group}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(service::is_ours(pid, {}));
        service::stop(pid, {}, 0ms);
    }
    // The live process survives, which shows that the wrapped number was refused and not narrowed
    // into its group.
    EXPECT_FALSE(dead_or_zombie(live.pid));
}

TEST(Service, TheListenerMustBeHeldByTheServicesSession) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    auto listener = cli::sys::socket_server::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = listener.value().port();
    // A second listener is opened and closed to get a port that nobody holds. Both are open at the
    // same time, so the two numbers differ.
    auto unused = cli::sys::socket_server::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(unused.ok());
    const std::uint16_t closed = unused.value().port();
    unused.value().close();

    // This process holds it: its session does, a service's does not.
    EXPECT_TRUE(service::session_holds_listener(static_cast<int>(::getsid(0)), "127.0.0.1", port, 500ms));
    EXPECT_TRUE(service::session_holds_listener(static_cast<int>(::getsid(0)), "localhost", port, 500ms));
    EXPECT_FALSE(service::session_holds_listener(static_cast<int>(::getsid(0)), "127.0.0.1", closed, 500ms));
    // A live session leader with no listening socket, standing in for a service whose port was
    // taken by somebody else.
    ServiceLike squatted("sleep 600; :");
    EXPECT_FALSE(service::session_holds_listener(squatted.pid, "127.0.0.1", port, 500ms));

    // Readiness: never while another process holds the port, and at once
    // false for a child that has ended.
    service::Readiness r;
    r.child = squatted.pid;
    r.host = "127.0.0.1";
    r.port = port;
    r.attempts = 3;
    r.pause = 10ms;
    int asked = 0;
    // The probe says yes at every call and counts the calls, so only the check of who holds the
    // port can make the wait fail.
    r.answers = [&] { return ++asked > 0; };
    service::Launch launch;
    EXPECT_FALSE(launch.wait_ready(r));
    // All three attempts got an answer and still did not count, because the answer came from a
    // port held by this process.
    EXPECT_EQ(asked, 3);
    auto ended = proc::spawn_detached("true", {});
    ASSERT_TRUE(ended.ok());
    while (proc::is_running(*ended)) std::this_thread::sleep_for(5ms);
    r.child = *ended;
    r.attempts = 1000;
    asked = 0;
    EXPECT_FALSE(launch.wait_ready(r));
    // The ended child is noticed before the first probe. Otherwise 1000 attempts with 10 ms pauses
    // would take about 10 seconds.
    EXPECT_EQ(asked, 0);
    proc::kill_and_reap(*ended);
}

// What a start launched, and the record written for it, goes when the start
// returns or is ended by a signal before it keeps them.
TEST(Service, LaunchTakesBackWhatItDidNotKeep) {
    testsupport::TempDir dir;
    const fs::path record = dir.path() / "state.json";
    struct Case {
        const char* name;
        int signal;  // raised before the launch goes out of scope; 0: none
        bool kept;
    };
    // The three cases are an ordinary return without keep, a signal before keep, and a signal
    // after it, when process and record must both stay.
    for (const Case& c : {Case{"failing return", 0, false}, Case{"SIGTERM", SIGTERM, false},
                          Case{"SIGHUP after keep", SIGHUP, true}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            ::close(fds[0]);
            ::signal(SIGTERM, SIG_DFL);
            ::signal(SIGHUP, SIG_DFL);
            {
                // The inner block is needed because _exit runs no destructors: the launch has to
                // go out of scope before the child process leaves.
                service::Launch launch;
                auto child = launch.spawn("sleep", {"600"});
                const int pid = child.ok() ? *child : -1;
                (void)!::write(fds[1], &pid, sizeof pid);
                // record() is given the step that writes the file and learns from its result which
                // path to remove later.
                auto recorded = launch.record([&]() -> cli::CliResult<fs::path> {
                    testsupport::write_file(record, "{}");
                    return record;
                });
                if (!recorded.ok()) ::_exit(3);
                if (c.kept) launch.keep();
                // The signal arrives while the launch is still in scope, so the destructor does
                // not get to run and the undoing has to happen on the way out through the signal.
                if (c.signal != 0) ::raise(c.signal);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        int service_pid = -1;
        ASSERT_EQ(::read(fds[0], &service_pid, sizeof service_pid), static_cast<ssize_t>(sizeof service_pid));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(starter, &status, 0), starter);
        ASSERT_GT(service_pid, 0);
        // The starter must be seen to end by the signal itself and not by an exit code, so whoever
        // started it can still tell that it was interrupted.
        if (c.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_EQ(fs::exists(record), c.kept);
        EXPECT_EQ(dead_or_zombie(service_pid), !c.kept);
        // The kept service outlives its starter and is not a child of the test, so it is killed
        // here by its id.
        if (c.kept) ::kill(service_pid, SIGKILL);
        // The record is removed so that the next case does not find one it did not write.
        fs::remove(record);
    }
}

TEST(Service, StateLockWaitsForTheOtherRunAndSaysSo) {
    testsupport::TempDir dir;
    const fs::path state = dir.path() / "new" / "state.json";
    // The flags fix the order of the two runs: the other thread holds the lock, this one starts to
    // wait, and only then does the countdown to the release begin.
    std::atomic<bool> held{false}, waiting{false}, release{false};
    std::thread other([&] {
        auto lock = service::hold_state_lock(state, "waiting");
        EXPECT_TRUE(lock.ok()) << lock.error().chain();
        held = true;
        while (!release) std::this_thread::sleep_for(5ms);
    });
    while (!held) std::this_thread::sleep_for(5ms);
    // The folder is made, privately, so that every run locks the same place.
    struct stat st {};
    ASSERT_EQ(::stat(state.parent_path().c_str(), &st), 0);
    // Only the owner may enter or list the folder, whatever the umask of the test run.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Held well past the second after which the waiting run speaks.
    std::thread releaser([&] {
        while (!waiting) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(2500ms);
        release = true;
    });
    bool got = false;
    auto streams = testsupport::capture_fds([&] {
        waiting = true;
        auto lock = service::hold_state_lock(state, "waiting for another run");
        got = lock.ok() && lock.value().held();
        // release is set before the other thread lets go, so finding it set shows that the lock
        // was not handed over early.
        EXPECT_TRUE(release.load());
    });
    // Both threads are joined before the checks, since a std::thread destroyed while joinable ends
    // the program.
    other.join();
    releaser.join();
    EXPECT_TRUE(got);
    // The comparison is exact, so the notice has to appear once and not be repeated through the
    // wait of about 2.5 seconds.
    EXPECT_EQ(streams.err, "waiting for another run\n");
    EXPECT_EQ(streams.out, "");
}
