#include "sys/process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sys/read_file.hpp"
#include "sys/socket_server.hpp"
#include "sys/terminating_signals.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace cli::sys::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The child's environment: ours with the requested changes applied.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : changes) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

std::optional<std::string> lookup(const std::vector<std::string>& env, const std::string& name) {
    std::string prefix = name + "=";
    for (const auto& kv : env)
        if (kv.compare(0, prefix.size(), prefix) == 0) return kv.substr(prefix.size());
    return std::nullopt;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to execute, or an errno. Searching is done here rather than by
// posix_spawnp so that a PATH given to the child is the one searched and so
// that a relative program path means relative to our own folder, not the
// child's. A relative PATH entry is the child's, as for a shell that runs
// `cd <cwd> && program`: it is searched from the folder the child runs in.
std::pair<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& env,
                                            const std::optional<fs::path>& cwd) {
    if (program.empty()) return {"", ENOENT};
    if (program.find('/') != std::string::npos) {
        std::error_code ec;
        fs::path p = fs::absolute(program, ec);
        if (ec) return {"", ec.value()};
        return {p.string(), 0};
    }
    std::string path = lookup(env, "PATH").value_or("/usr/bin:/bin");
    int err = ENOENT;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the current folder; never search it.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + program;
        if (cwd && dir.front() != '/') {
            std::error_code ec;
            candidate = fs::absolute(*cwd / candidate, ec).string();
            if (ec) continue;
        }
        if (is_executable_file(candidate)) return {candidate, 0};
        if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
    }
    return {"", err};
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

struct Prepared {
    std::string path;
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::string error_text;
    int error_number = 0;
};

Prepared prepare(const std::string& program, const std::vector<std::string>& args,
                 const std::optional<fs::path>& cwd, const EnvChanges& env) {
    Prepared p;
    p.env_strings = child_environment(env);
    if (cwd) {
        struct stat st {};
        if (::stat(cwd->c_str(), &st) != 0) {
            p.error_number = errno;
            p.error_text = errno_text(p.error_number);
            return p;
        }
        if (!S_ISDIR(st.st_mode)) {
            p.error_number = ENOTDIR;
            p.error_text = errno_text(ENOTDIR);
            return p;
        }
    }
    auto [path, err] = resolve_program(program, p.env_strings, cwd);
    if (err != 0) {
        p.error_number = err;
        p.error_text = errno_text(err);
        return p;
    }
    p.path = path;
    p.argv_strings.reserve(args.size() + 1);
    p.argv_strings.push_back(program);
    p.argv_strings.insert(p.argv_strings.end(), args.begin(), args.end());
    return p;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Our changes of signal actions while children run: a build spawned with
// the terminal's stops ignored, and the handler that passes our stops on to
// it. Each is made under this lock and inside a WholeStep, so that neither
// another thread's change nor a handler at work finds one half made.
std::mutex g_action_changes;

// A child in a group of its own is a background job to the terminal: a
// write there under `stty tostop`, or a change of its modes, would stop it
// (and our wait with it), and a read would too. It is spawned with SIGTTOU
// and SIGTTIN ignored, which lets the first two through and makes the read
// fail instead; ours are as they were once it is spawned.
class BackgroundJobSpawn {
public:
    explicit BackgroundJobSpawn(bool own_group) : active_(own_group) {
        if (!active_) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGTTOU, &ignore, &ttou_);
        ::sigaction(SIGTTIN, &ignore, &ttin_);
    }
    ~BackgroundJobSpawn() {
        if (!active_) return;
        ::sigaction(SIGTTOU, &ttou_, nullptr);
        ::sigaction(SIGTTIN, &ttin_, nullptr);
    }
    BackgroundJobSpawn(const BackgroundJobSpawn&) = delete;
    BackgroundJobSpawn& operator=(const BackgroundJobSpawn&) = delete;

private:
    bool active_;
    struct sigaction ttou_ {};
    struct sigaction ttin_ {};
};

// Every signal but those this process was started with ignored; written
// once at start, before any thread or child.
sigset_t g_child_defaults;
bool g_start_recorded = false;

// Every signal back to its default in the child but those we were started
// with ignored, none blocked, no stray descriptors, optional folder change.
int common_setup(SpawnSetup& s, const std::optional<fs::path>& cwd, short extra_flags) {
    sigset_t to_default, none;
    if (g_start_recorded) to_default = g_child_defaults;
    else sigfillset(&to_default);
    // Spawned with the terminal's stops ignored (BackgroundJobSpawn).
    if ((extra_flags & POSIX_SPAWN_SETPGROUP) != 0) {
        sigdelset(&to_default, SIGTTOU);
        sigdelset(&to_default, SIGTTIN);
    }
    sigemptyset(&none);
    int rc = ::posix_spawnattr_setsigdefault(&s.attr_, &to_default);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&s.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
    if (rc == 0 && cwd) rc = ::posix_spawn_file_actions_addchdir_np(&s.actions_, cwd->c_str());
    return rc;
}

int add_closefrom(SpawnSetup& s) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3);
#else
    (void)s;
    return 0;
#endif
}

int open_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a child that has stopped reading raises SIGPIPE; block it on
// this thread while we talk to the child and swallow one we caused.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe_set;
                sigemptyset(&pipe_set);
                sigaddset(&pipe_set, SIGPIPE);
                timespec zero{0, 0};
                while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

void record_status(Outcome& o, int status) {
    if (WIFEXITED(status)) {
        o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
}

void kill_group(pid_t pid, bool own_group) {
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// ---- children a terminating signal must not leave behind

// Room for a child on every thread a local service judges requests on, and
// for the threads beside them; one more is not started.
constexpr int kChildSlots = static_cast<int>(socket_server::kServiceJudges) + 8;
// Holds a slot for a child being started; only ever seen inside the
// WholeStep that starts it, which no handler looks into.
constexpr pid_t kSlotReserved = std::numeric_limits<pid_t>::min();
// How long a child may take to end after the signal we passed on, before
// it is killed; the process ends only once its children are collected.
constexpr long kSignalGraceMs = 3000;
// What kill() takes to reach each running child: -pid for one that leads
// its own group (the terminal's signals reach only us), else its pid.
std::atomic<pid_t> g_running_children[kChildSlots];
// Whether our stops are passed on to the child of that slot: one asked to
// lead its own group (a build), not one that does for its time-out alone.
std::atomic<bool> g_stops_reach[kChildSlots];
// Whether that child's group is stopped by one of our stops: a terminating
// signal passed on to it is taken only once it is continued.
std::atomic<bool> g_stopped_by_us[kChildSlots];

long milliseconds_since(const timespec& start) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// From the signal handler: only async-signal-safe calls. Each child's slot
// is taken over before it is signalled, so its run() leaves collecting it
// to the handler: no signal reaches an id that has been let go of. A child
// that leads its own group is killed with all that is left of its group
// while it is still uncollected, so the group's id is still its own.
void stop_children_on_signal(int sig) {
    const int saved_errno = errno;
    pid_t taken[kChildSlots];
    for (int i = 0; i < kChildSlots; ++i) {
        if ((taken[i] = g_running_children[i].exchange(0)) == 0) continue;
        ::kill(taken[i], sig);
        // As a shell does for a stopped job: it then runs its own handlers.
        if (g_stopped_by_us[i].exchange(false)) ::kill(taken[i], SIGCONT);
    }
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (const pid_t target : taken) {
        if (target == 0) continue;
        const pid_t pid = target < 0 ? -target : target;
        for (;;) {
            siginfo_t info {};
            const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;  // not ours to collect
            const bool ended = info.si_pid != 0;
            if (ended || milliseconds_since(start) >= kSignalGraceMs) {
                if (target < 0) ::kill(target, SIGKILL);
                if (!ended) ::kill(pid, SIGKILL);
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    errno = saved_errno;
}

// ---- our stops passed on to a build

constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
// Under g_action_changes: the StopsPassedOn alive, and for which stops
// ours is installed.
int g_stop_passers = 0;
bool g_stop_handler_installed[kStopSignalCount];
// Read by the handler: whether it is to be installed again once we go on.
std::atomic<bool> g_stops_passed_on{false};

void pass_stop_on(int sig);

void install_stop_handler(int sig) {
    struct sigaction ours {};
    ours.sa_handler = pass_stop_on;
    sigemptyset(&ours.sa_mask);
    for (int stop : kStopSignals) sigaddset(&ours.sa_mask, stop);
    ours.sa_flags = SA_RESTART;
    ::sigaction(sig, &ours, nullptr);
}

// From the signal handler: only async-signal-safe calls. A build's group
// is out of the terminal's reach, so ^Z stops only us. As a shell does for
// its jobs, the group is stopped first, with SIGSTOP (a tool may ignore the
// terminal's stops, and a build ignores SIGTTOU and SIGTTIN), then we stop
// by the signal's own default action, the stop the shell waiting for us
// sees; once we are continued, so is the group.
void pass_stop_on(int sig) {
    const int saved_errno = errno;
    // Every child started is enrolled, and none is let go meanwhile.
    pause_steps();
    int stopped[kChildSlots];  // slots
    int count = 0;
    for (int i = 0; i < kChildSlots; ++i) {
        const pid_t target = g_running_children[i].load();
        if (target >= 0 || !g_stops_reach[i].load()) continue;
        // Marked before the stop, so that a terminating signal passing it on
        // meanwhile continues it; one that took the slot before the stop
        // could not, so then it is continued here.
        g_stopped_by_us[i] = true;
        if (::kill(target, SIGSTOP) != 0) {
            g_stopped_by_us[i] = false;
            continue;
        }
        if (g_running_children[i].load() != target) {
            ::kill(target, SIGCONT);
            continue;
        }
        stopped[count++] = i;
    }
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(sig, &by_default, nullptr);
    sigset_t this_one, before;
    sigemptyset(&this_one);
    sigaddset(&this_one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &this_one, &before);
    // Stopped here until continued. In a group no shell waits for (an
    // orphaned one) the system discards it, and the build goes on at once.
    ::raise(sig);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (g_stops_passed_on.load()) install_stop_handler(sig);
    for (int i = 0; i < count; ++i) {
        const pid_t target = g_running_children[stopped[i]].load();
        if (g_stopped_by_us[stopped[i]].exchange(false) && target < 0) ::kill(target, SIGCONT);
    }
    resume_steps();
    errno = saved_errno;
}

// While a build runs, our stops are passed on to its group. A stop this
// process ignores (the operator may have started us so) or handles
// otherwise is left as it is.
class StopsPassedOn {
public:
    explicit StopsPassedOn(bool active) : active_(active) {
        if (!active_) return;
        const std::lock_guard<std::mutex> changes(g_action_changes);
        if (g_stop_passers++ > 0) return;
        const WholeStep step;
        g_stops_passed_on = true;
        for (int i = 0; i < kStopSignalCount; ++i) {
            struct sigaction now {};
            if (::sigaction(kStopSignals[i], nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) ||
                now.sa_handler != SIG_DFL)
                continue;
            install_stop_handler(kStopSignals[i]);
            g_stop_handler_installed[i] = true;
        }
    }
    ~StopsPassedOn() {
        if (!active_) return;
        const std::lock_guard<std::mutex> changes(g_action_changes);
        if (--g_stop_passers > 0) return;
        const WholeStep step;
        g_stops_passed_on = false;
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        for (int i = 0; i < kStopSignalCount; ++i)
            if (std::exchange(g_stop_handler_installed[i], false)) ::sigaction(kStopSignals[i], &by_default, nullptr);
    }
    StopsPassedOn(const StopsPassedOn&) = delete;
    StopsPassedOn& operator=(const StopsPassedOn&) = delete;

private:
    bool active_;
};

}  // namespace

namespace detail {

RunningChild::RunningChild() : on_signal_(stop_children_on_signal) {}

RunningChild::~RunningChild() {
    if (slot_ >= 0 && pid_ > 0) {
        // Left uncollected (an exception out of run()): the child goes as
        // at a time-out, its group with it. Within the step no handler is at
        // work, so a slot still ours means a child not yet collected.
        {
            const WholeStep step;
            if (g_running_children[slot_].load() == target_) kill_group(pid_, target_ < 0);
        }
        std::optional<int> status;
        (void)collect(true, status);
    }
    (void)let_go();
}

bool RunningChild::reserve() { return take_slot(kSlotReserved); }

bool RunningChild::take_slot(int target) {
    for (int i = 0; i < kChildSlots; ++i) {
        pid_t free_slot = 0;
        if (g_running_children[i].compare_exchange_strong(free_slot, target)) {
            target_ = target;
            slot_ = i;
            return true;
        }
    }
    return false;
}

bool RunningChild::track(int pid, bool own_group, bool stops_with_us) {
    const pid_t target = own_group ? -pid : pid;
    if (slot_ < 0 && !take_slot(target)) return false;
    pid_ = pid;
    g_stops_reach[slot_] = own_group && stops_with_us;
    g_stopped_by_us[slot_] = false;
    target_ = target;
    g_running_children[slot_] = target;
    return true;
}

bool RunningChild::let_go() {
    if (slot_ < 0) return true;
    pid_t mine = target_;
    const bool kept = g_running_children[slot_].compare_exchange_strong(mine, 0);
    slot_ = -1;
    return kept;
}

bool RunningChild::collect(bool block, std::optional<int>& status) {
    // Seen ended but left waitable: until it is reaped its id is not handed
    // on, so its slot is given up first, and only a child whose slot the
    // signal handler has not taken is reaped here.
    siginfo_t info {};
    int r;
    do {
        info.si_pid = 0;
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return false;
    // Let go of and reaped in one step: the stop handler, which reads the
    // slot without taking it, never signals an id already handed on.
    const WholeStep step;
    if (!let_go() || r < 0) return true;  // the handler's to collect, or collected
    int raw = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &raw, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid_) status = raw;
    return true;
}

bool RunningChild::forwarded_to(int pid) {
    for (const auto& slot : g_running_children) {
        const pid_t target = slot.load();
        if (target != 0 && (target == pid || target == -pid)) return true;
    }
    return false;
}

}  // namespace detail

namespace {

using detail::RunningChild;

// ---- waiting for a child

// Without a descriptor that tells the child's end (kernels before 5.3),
// the wait looks this often.
constexpr int kExitLookMs = 20;

// Readable once the child has ended; -1 when the system has no such thing.
int open_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

}  // namespace

Outcome run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    Outcome outcome;
    Prepared prep = prepare(program, args, options.cwd, options.env);
    if (!prep.error_text.empty()) {
        outcome.error_text = prep.error_text;
        outcome.error_number = prep.error_number;
        return outcome;
    }

    const bool has_timeout = options.timeout.count() > 0;
    const bool own_group = has_timeout || options.own_group;
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    int fds[2];
    auto fail = [&](int err) {
        outcome.error_number = err;
        outcome.error_text = errno_text(err);
        return outcome;
    };
    if (options.stdin_data) {
        if (int e = open_pipe(fds)) return fail(e);
        in_read.fd = fds[0];
        in_write.fd = fds[1];
    }
    if (options.stdout_mode == Output::Capture) {
        if (int e = open_pipe(fds)) return fail(e);
        out_read.fd = fds[0];
        out_write.fd = fds[1];
    }
    if (options.stderr_mode == Output::Capture) {
        if (int e = open_pipe(fds)) return fail(e);
        err_read.fd = fds[0];
        err_write.fd = fds[1];
    }

    SpawnSetup setup;
    int rc = common_setup(setup, options.cwd, own_group ? POSIX_SPAWN_SETPGROUP : 0);
    if (rc == 0 && own_group) rc = ::posix_spawnattr_setpgroup(&setup.attr_, 0);
    auto& fa = setup.actions_;
    if (rc == 0) {
        if (options.stdin_data)
            rc = ::posix_spawn_file_actions_adddup2(&fa, in_read.fd, STDIN_FILENO);
        else if (options.stdin_mode == Input::Null)
            rc = ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    auto add_output = [&](Output mode, int pipe_write, int target) {
        if (mode == Output::Capture) return ::posix_spawn_file_actions_adddup2(&fa, pipe_write, target);
        if (mode == Output::Null) return ::posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
        if (mode == Output::ToStderr && target != STDERR_FILENO)
            return ::posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, target);
        return 0;
    };
    if (rc == 0) rc = add_output(options.stdout_mode, out_write.fd, STDOUT_FILENO);
    if (rc == 0) rc = add_output(options.stderr_mode, err_write.fd, STDERR_FILENO);
    if (rc == 0) rc = add_closefrom(setup);
    if (rc != 0) return fail(rc);

    auto argv = pointers(prep.argv_strings);
    auto envp = pointers(prep.env_strings);
    const StopsPassedOn stops(options.own_group);
    RunningChild running;
    pid_t pid = -1;
    bool has_slot = false;
    {
        std::unique_lock<std::mutex> changes(g_action_changes, std::defer_lock);
        if (own_group) changes.lock();
        // So that no signal, whichever thread takes it, finds the child
        // started but unknown.
        const WholeStep step;
        has_slot = running.reserve();
        if (has_slot) {
            const BackgroundJobSpawn background(own_group);
            rc = ::posix_spawn(&pid, prep.path.c_str(), &fa, &setup.attr_, argv.data(), envp.data());
            if (rc == 0) running.track(pid, own_group, options.own_group);
            else (void)running.let_go();
        }
    }
    if (!has_slot) {
        outcome.error_number = EAGAIN;
        outcome.error_text = "too many programs running at once (" + std::to_string(kChildSlots) +
                             " at most); try again once one has ended";
        return outcome;
    }
    if (rc != 0) return fail(rc);
    outcome.started = true;
    const auto deadline = Clock::now() + options.timeout;

    in_read.reset();
    out_write.reset();
    err_write.reset();
    for (Fd* f : {&in_write, &out_read, &err_read})
        if (f->fd >= 0) set_nonblocking(f->fd);
    Fd exited(open_exit_descriptor(pid));

    // Keeps what the child wrote, up to the cap; false once past it.
    auto keep = [&](const Fd* from, const char* data, size_t size) {
        std::string& to = from == &out_read ? outcome.out : outcome.err;
        if (options.max_output > 0) {
            const size_t held = outcome.out.size() + outcome.err.size();
            const size_t room = options.max_output > held ? options.max_output - held : 0;
            if (size > room) {
                to.append(data, room);
                outcome.output_capped = true;
                return false;
            }
        }
        to.append(data, size);
        return true;
    };

    std::optional<int> status;
    bool ended = false;
    {
        SigpipeGuard guard;
        const std::string empty;
        const std::string& input = options.stdin_data ? *options.stdin_data : empty;
        size_t written = 0;
        if (in_write.fd >= 0 && input.empty()) in_write.reset();
        char buf[65536];
        // The child's end ends the wait, not the end of its output: a
        // process it leaves behind (a credential daemon, an SSH master) may
        // hold the pipes open for as long as it lives.
        while (!(ended = running.collect(false, status))) {
            int wait_ms = -1;
            if (has_timeout) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) {
                    outcome.timed_out = true;
                    break;
                }
                wait_ms = static_cast<int>(std::min<long long>(left + 1, 60000));
            }
            if (exited.fd < 0) wait_ms = wait_ms < 0 ? kExitLookMs : std::min(wait_ms, kExitLookMs);
            pollfd pfds[4];
            Fd* owners[4];
            nfds_t n = 0;
            if (exited.fd >= 0) {
                pfds[n] = {exited.fd, POLLIN, 0};
                owners[n++] = &exited;
            }
            if (in_write.fd >= 0) {
                pfds[n] = {in_write.fd, POLLOUT, 0};
                owners[n++] = &in_write;
            }
            for (Fd* f : {&out_read, &err_read}) {
                if (f->fd >= 0) {
                    pfds[n] = {f->fd, POLLIN, 0};
                    owners[n++] = f;
                }
            }
            int ready = ::poll(pfds, n, wait_ms);
            if (ready < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kExitLookMs));
                continue;
            }
            for (nfds_t i = 0; i < n && !outcome.output_capped; ++i) {
                if (pfds[i].revents == 0) continue;
                Fd* f = owners[i];
                if (f == &exited) continue;  // collected at the top of the loop
                if (f == &in_write) {
                    if (pfds[i].revents & (POLLERR | POLLHUP)) {
                        in_write.reset();
                        continue;
                    }
                    ssize_t w = ::write(f->fd, input.data() + written, input.size() - written);
                    if (w > 0) written += static_cast<size_t>(w);
                    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_write.reset();
                    continue;
                }
                ssize_t r = ::read(f->fd, buf, sizeof buf);
                if (r > 0) {
                    keep(f, buf, static_cast<size_t>(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    f->reset();
                }
            }
            if (outcome.output_capped) break;
        }
        // What the child wrote before it ended is in the pipes now; what
        // anything it left behind writes later is not waited for.
        if (ended) {
            for (Fd* f : {&out_read, &err_read}) {
                int available = 0;
                if (f->fd < 0 || ::ioctl(f->fd, FIONREAD, &available) != 0) continue;
                while (available > 0 && !outcome.output_capped) {
                    ssize_t r = ::read(f->fd, buf, std::min(sizeof buf, static_cast<size_t>(available)));
                    if (r <= 0) break;
                    keep(f, buf, static_cast<size_t>(r));
                    available -= static_cast<int>(r);
                }
            }
        }
        in_write.reset();
        out_read.reset();
        err_read.reset();
    }

    if (!ended) {
        // Timed out, or past the cap: the child and what it started go.
        kill_group(pid, own_group);
        running.collect(true, status);
        outcome.exit_code = -1;
        outcome.signal = 0;
        return outcome;
    }
    if (status) record_status(outcome, *status);
    return outcome;
}

void record_start_signals() {
    sigfillset(&g_child_defaults);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sig == SIGCHLD || ::sigaction(sig, nullptr, &action) != 0) continue;
        if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) sigdelset(&g_child_defaults, sig);
    }
    g_start_recorded = true;
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    ::sigaction(SIGCHLD, &child_default, nullptr);
}

CliResult<int> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                              const DetachedOptions& options) {
    Prepared prep = prepare(program, args, options.cwd, options.env);
    if (!prep.error_text.empty()) return CliError(prep.error_text);
    SpawnSetup setup;
    auto& fa = setup.actions_;
    int rc = common_setup(setup, options.cwd, POSIX_SPAWN_SETSID);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = add_closefrom(setup);
    auto argv = pointers(prep.argv_strings);
    auto envp = pointers(prep.env_strings);
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, prep.path.c_str(), &fa, &setup.attr_, argv.data(), envp.data());
    if (rc != 0) return CliError(errno_text(rc));
    return static_cast<int>(pid);
}

std::optional<int> try_reap(int pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    if (r == pid && WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

bool is_running(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its parent has not collected it yet.
    std::string line;
    if (read_whole_file("/proc/" + std::to_string(pid) + "/stat", line) || line.empty()) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) return line[close + 2] != 'Z';
    return true;
}

bool is_signallable_pid(std::uint64_t pid) {
    return pid >= 2 && pid <= 2147483647 && pid != static_cast<std::uint64_t>(::getpid());
}

Status force_stop(std::uint64_t pid, std::chrono::milliseconds wait_gone) {
    if (!is_signallable_pid(pid)) return CliError("process id " + std::to_string(pid) + " cannot be stopped");
    const pid_t id = static_cast<pid_t>(pid);
    if (::kill(id, SIGKILL) != 0) {
        if (errno == ESRCH) return ok();
        return CliError(errno_text(errno));
    }
    const auto until = Clock::now() + wait_gone;
    while (is_running(id) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok();
}

void kill_and_reap(int pid) {
    if (!is_signallable_pid(static_cast<std::uint64_t>(pid < 0 ? 0 : pid))) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

CliResult<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return CliError(errno_text(ec.value()));
    return p;
}

}  // namespace cli::sys::process
