#include "sys/stdio.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace cli::sys {

namespace {
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
}  // namespace

void write_stdout(std::string_view text) {
    if (!write_all(STDOUT_FILENO, text))
        throw std::runtime_error(std::string("failed to write to standard output: ") + std::strerror(errno));
}

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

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
