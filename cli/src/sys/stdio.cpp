#include "sys/stdio.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "sys/text.hpp"

namespace cli::sys {

namespace {
// Until a non-blocking `fd` takes more (POLLOUT) or has more (POLLIN); 0, or
// the errno of a wait that failed. A peer that went away or a descriptor
// gone bad wakes it too, and the next write or read names that.
int wait_for(int fd, short events) {
    pollfd ready{fd, events, 0};
    for (;;) {
        if (::poll(&ready, 1, -1) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// 0 when everything was written, else the errno of the failed write. A
// non-blocking descriptor that is full (some runners hand their children
// such pipes) has a slow reader, not a failed one: it is waited for.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno)) {
                if (int err = wait_for(fd, POLLOUT)) return err;
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// OutlastReader scopes entered and not yet left, and whether the reader
// left while one was.
int outlast_depth = 0;
bool reader_left = false;

}  // namespace

OutlastReader::OutlastReader() { ++outlast_depth; }

OutlastReader::~OutlastReader() {
    if (--outlast_depth == 0) reader_left = false;
}

void write_stdout(std::string_view text) {
    const bool outlasting = outlast_depth > 0;
    if (outlasting && reader_left) return;
    if (int err = write_all(STDOUT_FILENO, text)) {
        if (outlasting && WriteFailure{err}.broken_pipe()) {
            reader_left = true;
            return;
        }
        throw StdoutWriteFailed{WriteFailure{err}};
    }
}

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

bool WriteFailure::broken_pipe() const { return error_number == EPIPE; }

std::string WriteFailure::text() const { return errno_text(error_number); }

Status guard_stdout(const std::function<Status()>& body) {
    try {
        return body();
    } catch (const StdoutWriteFailed& failed) {
        if (failed.failure.broken_pipe()) return ok();
        return CliError("failed to write to standard output: " + failed.failure.text());
    }
}

std::optional<WriteFailure> try_write_stdout(std::string_view text) {
    if (int err = write_all(STDOUT_FILENO, text)) return WriteFailure{err};
    return std::nullopt;
}

std::optional<WriteFailure> try_write_stderr(std::string_view text) {
    if (int err = write_all(STDERR_FILENO, text)) return WriteFailure{err};
    return std::nullopt;
}

ssize_t read_stdin_byte(char& byte) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // A non-blocking input whose writer has not answered yet, or a
        // terminal a crashed program left non-blocking.
        if (!would_block(errno)) return -1;
        if (int err = wait_for(STDIN_FILENO, POLLIN)) {
            errno = err;
            return -1;
        }
    }
}

CliResult<std::string> read_stdin_line() {
    std::string line;
    for (;;) {
        char c = 0;
        ssize_t n = read_stdin_byte(c);
        if (n < 0) return CliError(errno_text(errno));
        if (n == 0 || c == '\n') break;
        line += c;
    }
    if (!is_valid_utf8(line)) return CliError("stream did not contain valid UTF-8");
    return line;
}

std::optional<std::string> hold_closed_standard_streams(const char* null_device) {
    static const char* const names[] = {"input", "output", "error"};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower numbers are held already, so the lowest free is `fd`.
        int held = ::open(null_device, (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        int spare = -1;
        if (held < 0) {
            // No null device (a bare chroot): a pipe's other end does the same.
            int ends[2];
            if (::pipe(ends) != 0)
                return "standard " + std::string(names[fd]) + " is closed and cannot be held: " + errno_text(errno) +
                       "; start olvy with it open";
            held = fd == 0 ? ends[1] : ends[0];
            spare = fd == 0 ? ends[0] : ends[1];
        }
        if (held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
        if (spare >= 0 && spare != fd) ::close(spare);
    }
    return std::nullopt;
}

bool stdin_is_tty() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_tty() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_tty() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool env_exists(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace cli::sys
