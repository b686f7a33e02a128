// Runs a program under ptrace and, the first time it is about to remove a
// given file (its unlink or unlinkat of that path, before the system acts
// on it), writes to a report file one line: the ids of the live processes
// whose environment holds an entry, the program itself and this one left
// out. So a test sees what still ran at the moment a record went, whatever
// order the program's code keeps.
//
//   removal_witness <file> <report> <NAME=value> <program> [arguments...]
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT sent here are passed on to the
// program. Exits with the program's exit code, or 128 + the signal that
// ended it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t g_program = -1;

void pass_on(int sig) {
    if (g_program > 0) ::kill(g_program, sig);
}

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

bool live(const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether the NUL-separated entries of an environment hold `entry`.
bool holds_entry(const std::string& env, const std::string& entry) {
    for (size_t start = 0; start < env.size();) {
        size_t end = env.find('\0', start);
        if (end == std::string::npos) end = env.size();
        if (env.compare(start, end - start, entry) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string marked_processes(const std::string& entry) {
    std::string found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (pid == ::getpid() || pid == g_program) continue;
        if (holds_entry(read_file("/proc/" + name + "/environ"), entry) && live(name))
            found += (found.empty() ? "" : " ") + name;
    }
    ::closedir(dir);
    return found;
}

// The path a system call names, read from the program's memory.
std::string path_at(pid_t pid, unsigned long long address) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string path;
    char buf[256];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(address + path.size()));
        if (n <= 0) break;
        const void* end = std::memchr(buf, '\0', static_cast<size_t>(n));
        if (end != nullptr) {
            path.append(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
            break;
        }
        path.append(buf, static_cast<size_t>(n));
        if (path.size() > 8192) break;
    }
    ::close(fd);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: removal_witness <file> <report> <NAME=value> <program> [arguments...]\n");
        return 125;
    }
    const std::string watched = argv[1], report = argv[2], entry = argv[3];
    const pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
        ::raise(SIGSTOP);
        ::execvp(argv[4], argv + 4);
        ::_exit(127);
    }
    g_program = pid;
    struct sigaction act {};
    act.sa_handler = pass_on;
    act.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &act, nullptr);

    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 125;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0 &&
            errno != ESRCH)
            return 125;
        deliver = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return 125;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        if (!WIFSTOPPED(status)) continue;
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info {};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
                info.op != PTRACE_SYSCALL_INFO_ENTRY)
                continue;
            unsigned long long path = 0;
#ifdef SYS_unlink
            if (info.entry.nr == SYS_unlink) path = info.entry.args[0];
#endif
            if (info.entry.nr == SYS_unlinkat) path = info.entry.args[1];
            if (path == 0 || path_at(pid, path) != watched) continue;
            const std::string line = marked_processes(entry) + "\n";
            const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)!::write(fd, line.data(), line.size());
                ::close(fd);
            }
            // Seen: the rest runs untraced (a leak checker's own tracing
            // of the program included).
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            for (;;) {
                const pid_t ended = ::waitpid(pid, &status, 0);
                if (ended == pid && (WIFEXITED(status) || WIFSIGNALED(status))) break;
                if (ended < 0 && errno != EINTR) return 125;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // An event (the exec) goes on by itself; a signal is delivered.
        if ((status >> 16) == 0) deliver = stop;
    }
}
