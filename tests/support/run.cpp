/*
 * Starts programs in a controlled environment and collects their output, exit code and signal.
 * Strings and argument arrays are built before the fork; the child then sets up its descriptors,
 * folder, signals and user, and ends in execve or _exit. Sandbox::run_binary serves the pipes
 * itself until both close or the time limit passes, while LiveRun returns at once and reads only
 * when the caller asks for something. Both give the child its own process group, so a kill also
 * reaches descendants that stay in it. Folders shared by the whole test process are made once,
 * under a lock, and removed at its exit.
 */
#include "run.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sys/paths.hpp"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

const char* olvy_binary() { return OLVY_BINARY; }

namespace {

// The folders reachable_by_all made, removed when the process that made
// them ends (forked children leave by _exit).
struct ReachableCopies {
    std::mutex lock;
    std::map<std::string, std::string> by_binary;
    std::vector<fs::path> folders;
    // Set at first use. A forked process that runs static destructors has another pid and so
    // leaves the folders to their maker.
    pid_t maker = ::getpid();
    ~ReachableCopies() {
        if (::getpid() != maker) return;
        std::error_code ec;
        for (const fs::path& folder : folders) fs::remove_all(folder, ec);
    }
};

ReachableCopies& reachable_copies() {
    static ReachableCopies copies;
    return copies;
}

}  // namespace

std::string reachable_by_all(const std::string& binary) {
    ReachableCopies& copies = reachable_copies();
    std::lock_guard<std::mutex> held(copies.lock);
    // Looked up before the user check, so a process that made the copy as root and gave up its
    // rights later still gets the copy.
    if (auto found = copies.by_binary.find(binary); found != copies.by_binary.end()) return found->second;
    if (::geteuid() != 0) return binary;
    // mkdtemp replaces the X's in place and creates the folder with mode 0700; without the chmod
    // no other user could pass through it.
    std::string folder = (fs::temp_directory_path() / "olvy-test-bin-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr || ::chmod(folder.c_str(), 0755) != 0) return binary;
    copies.folders.emplace_back(folder);
    const fs::path copy = fs::path(folder) / fs::path(binary).filename();
    std::error_code ec;
    // A hard link avoids copying the data but works only within one file system, hence the copy as
    // second choice.
    fs::create_hard_link(binary, copy, ec);
    // The fallbacks to the original path are not remembered, so the next call tries again.
    if (ec && !fs::copy_file(binary, copy, ec)) return binary;
    if (::chmod(copy.c_str(), 0755) != 0) return binary;
    return copies.by_binary[binary] = copy.string();
}

void become_user_or_exit(uid_t uid) {
    // The user id goes last: once root is given up, the kernel would refuse the two group calls.
    // The group gets the same number as the user. Exit code 126 keeps this failure apart from the
    // 127 of a failed chdir or execve.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
}

namespace {

// The folder trees_base made, removed when the process that made it ends.
struct TreesBase {
    std::mutex lock;
    fs::path folder;
    // Kept so that later calls throw the same message without trying every place again.
    std::string failure;
    pid_t maker = ::getpid();
    ~TreesBase() {
        if (::getpid() != maker || folder.empty()) return;
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

// Makes the folder on the first call and hands out the same one from then on. The reference stays
// valid until the process exits, because the folder is set only once.
const fs::path& trees_base() {
    static TreesBase base;
    std::lock_guard<std::mutex> held(base.lock);
    if (!base.folder.empty()) return base.folder;
    if (!base.failure.empty()) throw std::runtime_error(base.failure);
    // Tried in this order; the first place that passes the check wins.
    std::vector<fs::path> places = {"/run"};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        places.emplace_back(runtime);
    places.push_back(fs::path(OLVY_BINARY).parent_path());
    std::string why;
    for (const fs::path& place : places) {
        std::string folder = (place / "olvy-test-trees-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            why += "; " + place.string() + ": " + std::strerror(errno);
            continue;
        }
        // An empty fault means the folder is accepted. A failed chmod is turned into a fault as
        // well, so that both kinds of refusal are described in the same way.
        const auto fault = ::chmod(folder.c_str(), 0755) == 0
                               ? cli::sys::judge_chain(folder, cli::sys::system_lookups())
                               : cli::sys::PathFault{folder, cli::sys::PathFault::Kind::Uninspectable,
                                                     static_cast<unsigned long>(errno)};
        if (!fault) return base.folder = folder;
        // Each reason brings its own leading separator, so the final text reads like "... can
        // change; /run: Permission denied; ...".
        why += "; " + place.string() + ": " + cli::sys::describe(*fault);
        std::error_code ec;
        fs::remove(folder, ec);
    }
    base.failure = "no folder for the tests' trees whose way from `/` no other user can change" + why;
    throw std::runtime_error(base.failure);
}

// Throws rather than leave path_ empty. The destructor does not run for an object whose
// constructor threw, so nothing is removed then.
TempDir::TempDir(const fs::path& in) {
    std::string tmpl = (in / "olvy-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Sandbox::Sandbox() { fs::create_directories(config_home()); }

void Sandbox::write_cli_toml(const std::string& text) const {
    fs::create_directories(cli_toml().parent_path());
    write_file(cli_toml(), text);
}

std::optional<std::string> Sandbox::read_cli_toml() const {
    // Tells a missing file from an empty one; read_file gives an empty string for both.
    if (!fs::exists(cli_toml())) return std::nullopt;
    return read_file(cli_toml());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned file_mode(const fs::path& path) {
    struct stat st {};
    // 0 stands for a file that cannot be examined, but also for one with no permission bits set.
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permissions with the set-id and sticky bits: 0100644
    // becomes 0644.
    return st.st_mode & 07777;
}

bool make_unix_socket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the zeroed address supplies. With
    // Linux's 108-byte field the longest path is 107 bytes.
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Closing does not remove the socket's file, so the path stays behind with nobody listening on
    // it.
    if (fd >= 0) ::close(fd);
    return bound;
}

RunResult Sandbox::run(const std::vector<std::string>& args, RunOptions options) const {
    return run_binary(olvy_binary(), args, std::move(options));
}

RunResult Sandbox::run_redirected(const std::string& redirection, const std::vector<std::string>& args,
                                  RunOptions options) const {
    // The shell takes the first word after the script as $0 and the rest as $@, so arguments with
    // blanks or quotes arrive unchanged and only the redirection is parsed. exec keeps the
    // process, so the exit code and signal are the program's own.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" " + redirection, olvy_binary()};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_binary("/bin/sh", shell, std::move(options));
}

std::vector<std::string> Sandbox::environment(const std::map<std::string, std::string>& set,
                                              const std::vector<std::string>& unset) const {
    // Ours without proxies and colour switches, and not as sudo's: root
    // trusts the tree of the user `SUDO_UID` names.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Split at the first equals sign only: "A=b=c" gives the name A and the value "b=c".
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq);
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The lower-case copy catches HTTP_PROXY and https_proxy alike. An inherited no_proxy is
        // dropped here too, before the fixed value below.
        if (lower.size() >= 6 && lower.compare(lower.size() - 6, 6, "_proxy") == 0) continue;
        if (k.rfind("OLVY_", 0) == 0 || k == "NO_COLOR" || k == "CLICOLOR" || k == "BROWSER" || k == "LANG" ||
            k == "SUDO_UID")
            continue;
        env[k] = kv.substr(eq + 1);
    }
    env["HOME"] = home().string();
    env["XDG_CONFIG_HOME"] = config_home().string();
    env["no_proxy"] = "*";
    env["NO_PROXY"] = "*";
    env["BROWSER"] = "/bin/true";
    env["TMPDIR"] = home().string();
    // Removal comes before the caller's settings, so a name in both lists ends up set. Either list
    // may override the sandbox's own values, HOME included.
    for (const auto& k : unset) env.erase(k);
    for (const auto& [k, v] : set) env[k] = v;

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    return env_strings;
}

// The pointers lead into the caller's strings, which must outlive the result and not be changed
// meanwhile. The closing null is what execve stops at.
std::vector<char*> exec_array(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> command_line(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<std::string> out{binary};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

void apply_signal_dispositions(const RunOptions& options) {
    // No list leaves the inherited dispositions alone, whereas an empty list resets them all.
    if (!options.ignored_signals) return;
    // Ignored signals stay ignored across execve, so what the test process ignores has to be reset
    // first. SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    for (int sig : *options.ignored_signals) ::signal(sig, SIG_IGN);
}

RunResult Sandbox::run_binary(const std::string& binary, const std::vector<std::string>& args,
                              RunOptions options) const {
    if (options.measure_peak_memory) {
        const fs::path report = home() / ".peak-memory";
        // An old report must go first, or a probe that wrote none would seem to have measured
        // something.
        fs::remove(report);
        std::vector<std::string> probed{report.string(), binary};
        probed.insert(probed.end(), args.begin(), args.end());
        // Cleared so that the nested call runs the probe itself instead of coming back here.
        options.measure_peak_memory = false;
        RunResult r = run_binary(OLVY_PEAK_MEMORY, probed, std::move(options));
        if (fs::exists(report)) r.max_rss_kib = std::stol(read_file(report));
        return r;
    }
    std::vector<std::string> env_strings = environment(options.env, options.unset_env);
    std::vector<char*> envp = exec_array(env_strings);
    // A process without root asks too, since it may have made a copy while it was still root.
    std::vector<std::string> argv_strings =
        command_line(options.as_uid || options.namespace_root || ::geteuid() != 0 ? reachable_by_all(binary) : binary,
                     args);
    std::vector<char*> argv = exec_array(argv_strings);
    // Created before the fork because both sides use it: the child enters, the parent maps.
    std::optional<UserNamespaceSetup> namespace_setup;
    if (options.namespace_root) namespace_setup.emplace(*options.namespace_root);

    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec matters most for the input pipe: a program that kept its own copy of the write
    // end would never see the end of its input.
    if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    const bool answer_late = options.stdin_text && options.stdin_nonblocking_after_output;
    // With the read end non-blocking, a program that reads before the answer is there gets EAGAIN
    // instead of waiting.
    if (answer_late) ::fcntl(in_pipe[0], F_SETFL, ::fcntl(in_pipe[0], F_GETFL) | O_NONBLOCK);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        if (options.stdin_text) {
            ::dup2(in_pipe[0], 0);
        } else {
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
        }
        // This pipe is made after the fork, so closing its read end here leaves no reader at all,
        // and writing to it raises SIGPIPE or fails with EPIPE.
        int abandoned[2];
        if (options.stdout_file) {
            int fd = ::open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
        } else if (options.stdout_reader_gone && ::pipe(abandoned) == 0) {
            ::close(abandoned[0]);
            ::dup2(abandoned[1], 1);
        } else {
            ::dup2(out_pipe[1], 1);
        }
        ::dup2(err_pipe[1], 2);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
        // Going over the limit raises SIGXFSZ, which kills by default. Ignoring it makes the write
        // fail with EFBIG instead.
        if (options.file_size_limit) {
            struct rlimit rl {*options.file_size_limit, *options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        // Comes after the SIGXFSZ line, so a given list overrides that as well and has to name
        // SIGXFSZ to keep it ignored.
        apply_signal_dispositions(options);
        // Happens late, so that the output file and the working folder above are opened with the
        // test's own rights.
        if (options.as_uid) become_user_or_exit(*options.as_uid);
        if (namespace_setup) namespace_setup->enter_in_child();
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (namespace_setup) namespace_setup->map_from_parent(pid);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    // SIGPIPE is ignored from here on in the whole test process, so a program that ends without
    // reading only cuts the writing short. Setting the descriptor to -1 marks the input as
    // finished for the loop below.
    auto write_input = [&] {
        const std::string& t = *options.stdin_text;
        size_t off = 0;
        ::signal(SIGPIPE, SIG_IGN);
        while (off < t.size()) {
            ssize_t n = ::write(in_pipe[1], t.data() + off, t.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    };
    if (options.stdin_text && !answer_late) write_input();
    if (!options.stdin_text) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    }

    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // A stream ends when its last writer is gone, which includes descendants that inherited it.
    // That is why the parent closed its own write ends above.
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The second kill covers a child that has not yet run setpgid, for which the group does
        // not exist.
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // A finished stream has descriptor -1, which poll skips.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            }
        }
        // The write end is still open here only when the answer was held back, so the text to look
        // for is present.
        if (in_pipe[1] >= 0 && r.out.find(*options.stdin_nonblocking_after_output) != std::string::npos) {
            // Leaves the program time to try a read on the still empty pipe.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            write_input();
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

}  // namespace testsupport

namespace testsupport {

// Starts the program with empty input and returns while it runs. Of the options, only the
// environment, working folder, signals, user and output pipe size take effect here.
LiveRun::LiveRun(const Sandbox& sandbox, const std::vector<std::string>& args, RunOptions options) {
    std::vector<std::string> env_strings = sandbox.environment(options.env, options.unset_env);
    std::vector<char*> envp = exec_array(env_strings);
    std::vector<std::string> argv_strings =
        command_line(options.as_uid || ::geteuid() != 0 ? reachable_by_all(olvy_binary()) : olvy_binary(), args);
    std::vector<char*> argv = exec_array(argv_strings);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // The kernel rounds the size up to at least one page. A small pipe makes a program that nobody
    // reads from block early.
    if (options.stdout_pipe_bytes && ::fcntl(out_pipe[0], F_SETPIPE_SZ, *options.stdout_pipe_bytes) < 0)
        throw std::runtime_error("cannot size the output pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
        apply_signal_dispositions(options);
        if (options.as_uid) become_user_or_exit(*options.as_uid);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

LiveRun::~LiveRun() {
    // After wait has reaped the child its pid may belong to another process, so it must not be
    // signalled again.
    if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Does one round of polling and reads at most one buffer from each stream. True does not promise
// new data; false means both streams are closed or poll failed.
bool LiveRun::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    int n = ::poll(fds, 2, timeout_ms);
    // An interrupted poll reports no events, so the loop below reads nothing and the caller tries
    // again.
    if (n < 0 && errno != EINTR) return false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        int& fd = i == 0 ? out_fd_ : err_fd_;
        if (got <= 0) {
            ::close(fd);
            fd = -1;
        } else {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
        }
    }
    return true;
}

std::optional<std::string> LiveRun::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = out_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_.substr(0, nl);
            // Lines handed out leave the buffer, so the result of wait holds only the output not
            // yet taken.
            out_.erase(0, nl + 1);
            return line;
        }
        // A last piece without a newline is not returned as a line but stays in the buffer for
        // wait.
        if (out_fd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (!pump(static_cast<int>(left.count()))) return std::nullopt;
    }
}

void LiveRun::close_output() {
    if (out_fd_ >= 0) ::close(out_fd_);
    // With -1 the stream is skipped from now on, and wait watches standard error alone.
    out_fd_ = -1;
}

bool LiveRun::wait_unread(std::size_t bytes, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int held = 0;
        // FIONREAD counts what lies in the pipe without taking it out, so a blocked writer stays
        // blocked. Bytes already moved to the buffer by a read do not count.
        if (out_fd_ < 0 || ::ioctl(out_fd_, FIONREAD, &held) != 0) return false;
        if (static_cast<std::size_t>(held) >= bytes) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RunResult LiveRun::wait(std::chrono::milliseconds timeout) {
    // Further calls get the stored result, since a child can be reaped only once.
    if (reaped_) return result_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    RunResult r;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            break;
        }
        if (!pump(static_cast<int>(left.count()))) break;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    // Also holds what arrived before a time-out.
    r.out = out_;
    r.err = err_;
    result_ = r;
    return r;
}

}  // namespace testsupport
