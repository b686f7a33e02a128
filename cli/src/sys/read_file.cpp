#include "sys/read_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli::sys {

namespace {
std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    // Non-blocking, so a named pipe at the path cannot hold the run forever;
    // regular files read the same either way.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno_text(errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return errno_text(EISDIR);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

std::optional<std::string> check_exists(const std::filesystem::path& path, bool& exists) {
    exists = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        exists = true;
        return std::nullopt;
    }
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return errno_text(err);
}

}  // namespace cli::sys
