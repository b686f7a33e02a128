/*
 * Starts programs for tests in sessions of their own, with output going to files, and finds
 * through /proc what they leave running. A ChildProcess carries its marker's unique entry in its
 * environment; descendants that keep that environment can be found even after their parent has
 * gone. ended() and stop() both reap the direct child and keep its status, after which its pid is
 * not used again. The marker's kill_all() reaches the rest, and its destructor fails the test if
 * something outlives that.
 */
#include "children.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "raw_client.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by marker values and output file names, so neither repeats within this process.
std::atomic<unsigned> g_counter{0};

bool holds_entry(const fs::path& environ_file, const std::string& entry) {
    const std::string text = read_proc_file(environ_file);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        // Compares the whole entry: looking for "A=1" does not match "A=12".
        if (text.compare(pos, end - pos, entry) == 0) return true;
        pos = end + 1;
    }
    return false;
}

bool is_zombie(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // The command name may itself hold spaces or ')', so the state is taken two characters after
    // the last ')': "42 (a) b) S 1" gives 'S'. A process that vanished during the scan reads as
    // empty text and counts as dead.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The live processes (zombies left out) for which `keep` holds.
std::vector<pid_t> live_processes(const std::function<bool(pid_t)>& keep) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (keep(pid) && !is_zombie(pid)) found.push_back(pid);
    }
    return found;
}

}  // namespace

// Reads until end of file, since /proc files report a size of zero. A file that cannot be opened
// gives empty text.
std::string read_proc_file(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::optional<ProcessIds> process_ids(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
        return std::nullopt;
    return ProcessIds{static_cast<pid_t>(group), static_cast<pid_t>(session)};
}

// A process stays in its session when its parent dies, so orphans are found too; one that calls
// setsid() itself is not.
std::vector<pid_t> session_processes(pid_t session) {
    return live_processes([session](pid_t pid) {
        auto ids = process_ids(pid);
        return ids && ids->session == session;
    });
}

ChildMarker::ChildMarker() {
    std::random_device rd;
    value_ = std::to_string(::getpid()) + "-" + std::to_string(g_counter++) + "-" + std::to_string(rd()) +
             std::to_string(rd());
}

ChildMarker::~ChildMarker() {
    kill_all();
    auto left = processes();
    EXPECT_TRUE(left.empty()) << left.size() << " marked process(es) survived, the first " << left.front();
}

std::vector<pid_t> ChildMarker::processes() const {
    const std::string entry = std::string(kVariable) + "=" + value_;
    // environ shows what was passed at exec, so a fresh fork is not found until it has executed
    // its program.
    return live_processes([&entry](pid_t pid) {
        return pid != ::getpid() && holds_entry("/proc/" + std::to_string(pid) + "/environ", entry);
    });
}

// Lists again after each round, because a process may fork between the listing and its kill. A
// killed one can still be listed next time, hence the duplicate check. At the bound it returns
// with survivors possibly left.
std::vector<pid_t> ChildMarker::kill_all(std::chrono::milliseconds bound) const {
    std::vector<pid_t> killed;
    const auto until = Clock::now() + bound;
    while (true) {
        auto live = processes();
        if (live.empty() || Clock::now() >= until) return killed;
        for (pid_t pid : live) {
            if (::kill(pid, SIGKILL) == 0 && std::find(killed.begin(), killed.end(), pid) == killed.end())
                killed.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ChildProcess::ChildProcess(const Sandbox& sandbox, const ChildMarker& marker, const std::vector<std::string>& args,
                           const RunOptions& options, const std::string& binary) {
    auto env = options.env;
    env[ChildMarker::kVariable] = marker.value();
    std::vector<std::string> env_strings = sandbox.environment(env, options.unset_env);
    std::vector<char*> envp = exec_array(env_strings);
    std::vector<std::string> argv_strings = command_line(binary, args);
    std::vector<char*> argv = exec_array(argv_strings);
    const std::string stem = "child-" + std::to_string(g_counter++);
    out_file_ = sandbox.home() / (stem + ".out");
    err_file_ = sandbox.home() / (stem + ".err");

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A session of its own, as the services it stands beside lead.
        ::setsid();
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stdio buffers copied from the test process. Callers
        // see a failed setup or exec as status 127.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
        // A SIGQUIT a test sends leaves no core file.
        struct rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        apply_signal_dispositions(options);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::ended() {
    if (!collected_) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // Zero means still running. Once reaped, the status is kept, as a second waitpid could not
        // get it: SIGKILL gives 128 + 9 = 137.
        if (r != pid_) return std::nullopt;
        collected_ = true;
        status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    return status_;
}

bool ChildProcess::wait_accepting(int port, const std::string& host, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        // A child that died at startup ends the wait at once instead of using up the bound.
        if (ended()) return false;
        if (Client(port, host).connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void ChildProcess::stop() {
    // After reaping, the system may give the pid to an unrelated process, which the kill would
    // then hit.
    if (pid_ <= 0 || collected_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    collected_ = true;
    status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string ChildProcess::out() const { return fs::exists(out_file_) ? read_file(out_file_) : ""; }
std::string ChildProcess::err() const { return fs::exists(err_file_) ? read_file(err_file_) : ""; }

}  // namespace testsupport
