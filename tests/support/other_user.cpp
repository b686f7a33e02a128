/*
 * Forks a child that changes user, runs the work and sends its string back through a pipe. The
 * parent reads until end of file or the deadline, then collects the child in either case. An empty
 * result is still a value, distinct from nullopt.
 */
#include "other_user.hpp"

#include "run.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

std::optional<std::string> run_as_user(uid_t uid, const std::function<std::string()>& work,
                                       std::chrono::milliseconds bound) {
    // Made while still root: the work runs the program as the user.
    (void)reachable_by_all(olvy_binary());
    int out[2];
    // Close-on-exec keeps programs started by the work from holding the pipe open, which would
    // delay end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(out[0]);
        become_user_or_exit(uid);
        const std::string result = work();
        // A write may take only part of the string, so it repeats from the offset reached.
        std::size_t off = 0;
        while (off < result.size()) {
            const ssize_t n = ::write(out[1], result.data() + off, result.size() - off);
            if (n <= 0) ::_exit(125);
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        // Recomputed each round, so interruptions and partial reads do not extend the bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            finished = n == 0;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Without the kill, the waitpid below could block on a child that is still working.
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // End of file alone proves nothing: a child that exits with 125 closes the pipe too.
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return got;
}

}  // namespace testsupport
