/*
 * Forks a child onto a new pseudo-terminal and drives it from the parent through the master end.
 * Keys are written straight to the master; output gathers in one growing buffer, which wait_for
 * searches in stripped form and wait_exit drains to its end. Both take the end of output as the
 * sign that the program is gone. Once wait_exit has reaped the child, further calls return the
 * stored code and the destructor only has the descriptor to close.
 */
#include "pty.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

using Clock = std::chrono::steady_clock;

PtySession::PtySession(const Sandbox& sandbox, const std::string& binary, const std::vector<std::string>& args,
                       PtyOptions options) {
    // envp and argv hold pointers into these string vectors, so both must stay unchanged until
    // execve.
    std::vector<std::string> env_strings = sandbox.environment(options.env, options.unset_env);
    std::vector<char*> envp = exec_array(env_strings);
    std::vector<std::string> argv_strings = command_line(binary, args);
    std::vector<char*> argv = exec_array(argv_strings);

    int err_fd = -1;
    if (options.stderr_file) {
        err_fd = ::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err_fd < 0) throw std::runtime_error("cannot open " + options.stderr_file->string());
    }

    struct winsize ws {};
    ws.ws_row = options.rows;
    ws.ws_col = options.columns;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) {
        if (err_fd >= 0) ::close(err_fd);
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
        // The copy on descriptor 2 does not inherit close-on-exec, so it survives execve while
        // err_fd itself goes away.
        if (err_fd >= 0) ::dup2(err_fd, 2);
        if (options.nonblocking) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (err_fd >= 0) ::close(err_fd);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void PtySession::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

bool PtySession::read_some(int timeout_ms) {
    if (eof_) return false;
    pollfd p{master_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    // True also stands for a time-out or an interrupted poll, so callers have to check their own
    // deadline.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return true;
    char buf[4096];
    ssize_t got = ::read(master_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    // Linux answers EIO once the last process holding the terminal is gone.
    if (got <= 0) {
        eof_ = true;
        return false;
    }
    output_.append(buf, static_cast<size_t>(got));
    return true;
}

bool PtySession::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Stripped afresh each round because a read may end inside an escape sequence. seen_
        // counts in stripped text: in "name: ok name:" a first wait for "name:" sets it to 5, and
        // a second finds the text at 9.
        std::string plain = strip_ansi(output_);
        size_t at = plain.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Checked after the search, so text that came with the program's last output still counts.
        if (left <= 0 || eof_) return false;
        read_some(static_cast<int>(left));
    }
}

int PtySession::wait_exit(std::chrono::milliseconds timeout) {
    if (reaped_) return exit_code_;
    auto deadline = Clock::now() + timeout;
    while (!eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        read_some(static_cast<int>(left));
    }
    // Without the kill, waitpid could block on a program that still runs. The code then stays -1,
    // since the exit status is taken only after the end of output.
    if (!eof_) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (eof_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    return exit_code_;
}

bool PtySession::terminal_cooked() const {
    // On Linux the master reports the settings of its terminal.
    struct termios t {};
    if (::tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG) && (t.c_iflag & ICRNL);
}

std::string PtySession::plain_output() const { return strip_ansi(output_); }

std::string strip_ansi(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\x1b') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                // Skips to the final byte of the sequence: "\x1b[31mok" loses five characters and
                // leaves "ok".
                i += 2;
                while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
            } else {
                // An escape without a bracket is taken to be two characters long.
                ++i;
            }
            continue;
        }
        if (c == '\r') continue;
        out += c;
    }
    return out;
}

}  // namespace testsupport
