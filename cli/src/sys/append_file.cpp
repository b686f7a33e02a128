#include "sys/append_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/locked_save.hpp"
#include "sys/text.hpp"

namespace cli::sys {

namespace fs = std::filesystem;

namespace {

// A run whose first record failed removes the file it made while another
// run waited on its lock; that one then starts over on the path.
constexpr int kAppendOpenAttempts = 3;

struct AppendTarget {
    int fd = -1;
    bool created = false;
};

AppendTarget open_for_append(const fs::path& path, unsigned mode) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return {fd, false};
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) return {fd, true};
    // Made by another run meanwhile, or a link to a file yet to be made:
    // either way not ours to remove.
    if (errno == EEXIST) return {::open(path.c_str(), flags | O_CREAT, static_cast<mode_t>(mode)), false};
    return {-1, false};
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

ssize_t append_once(int fd, std::string_view bytes) {
    ssize_t n;
    do n = ::write(fd, bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    return n;
}

// The failure of a write that returned `n`: its errno, or a short write's.
std::string append_failure(ssize_t n, int err) { return n < 0 ? errno_text(err) : "short write"; }

}  // namespace

std::optional<std::string> append_record(const fs::path& path, std::string_view record, unsigned mode) {
    for (int attempt = 0; attempt < kAppendOpenAttempts; ++attempt) {
        const AppendTarget opened = open_for_append(path, mode);
        if (opened.fd < 0) return errno_text(errno);
        const int fd = opened.fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        if (!S_ISREG(st.st_mode)) {
            // A pipe or a device has no length to go back to.
            const ssize_t n = append_once(fd, record);
            const int err = errno;
            ::close(fd);
            if (n == static_cast<ssize_t>(record.size())) return std::nullopt;
            return append_failure(n, err);
        }
        // Under the lock no other append of ours lands between our look at
        // the length and our write, so the length is where the record starts
        // and cutting back to it takes nothing of another run's.
        if (auto busy = lock_descriptor(fd, path.filename().string(), kAppendLockWait)) {
            ::close(fd);
            return busy;
        }
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        if (st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        const off_t before = st.st_size;
        const ssize_t n = append_once(fd, record);
        const int err = errno;
        if (n == static_cast<ssize_t>(record.size())) {
            ::close(fd);
            return std::nullopt;
        }
        if (n > 0) (void)::ftruncate(fd, before);
        if (opened.created && before == 0) {
            // Still the file we made, not one put in its place since.
            struct stat now {};
            if (::lstat(path.c_str(), &now) == 0 && same_inode(now, st)) (void)::unlink(path.c_str());
        }
        ::close(fd);
        return append_failure(n, err);
    }
    return errno_text(ENOENT);
}

}  // namespace cli::sys
