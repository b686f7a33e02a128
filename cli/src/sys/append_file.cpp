#include "sys/append_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/atomic_file.hpp"
#include "sys/locked_save.hpp"
#include "sys/paths.hpp"
#include "sys/text.hpp"

namespace cli::sys {

namespace fs = std::filesystem;

namespace {

// A run whose first record failed removes the file it made while another
// run waited on its lock; that one then starts over on the path.
constexpr int kAppendOpenAttempts = 3;

// Opened without waiting on a reader or a device, and never through a link
// at the last name: every link is followed by us, judged first.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

struct AppendTarget {
    int fd = -1;
    bool created = false;
    fs::path file;                      // where `path`'s links lead
    std::optional<std::string> failed;  // why nothing was opened
};

AppendTarget open_for_append(const fs::path& path, unsigned mode) {
    AppendTarget target;
    if (auto err = resolve_link_target(path, target.file, true)) {
        target.failed = err;
        return target;
    }
    struct stat st {};
    if (::lstat(target.file.c_str(), &st) == 0) {
        // Judged before the open too, since opening a device may act.
        if (auto what = not_a_regular_file(st)) {
            target.failed = what;
            return target;
        }
        target.fd = ::open(target.file.c_str(), kAppendFlags);
    } else if (errno == ENOENT) {
        target.fd = ::open(target.file.c_str(), kAppendFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
        target.created = target.fd >= 0;
    }
    // Not yet failed when the name changed since we looked (made by another
    // run, removed, or now a link): the caller looks again.
    if (target.fd < 0 && errno != EEXIST && errno != ENOENT && errno != ELOOP) target.failed = errno_text(errno);
    return target;
}

// Only a regular file of the operator's (the run's user, or the one sudo ran
// it for) with no other name takes a record: one another user made, or a
// hard link they put where ours would be, may be anything of ours.
std::optional<std::string> not_ours_to_append(const struct stat& st) {
    if (auto what = not_a_regular_file(st)) return what;
    if (!is_operators_uid(st.st_uid)) return "owned by uid " + std::to_string(st.st_uid) + ", not yours";
    if (st.st_nlink > 1) return "a file with another name too";
    return std::nullopt;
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
        if (opened.failed) return opened.failed;
        if (opened.fd < 0) continue;
        const int fd = opened.fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        if (auto refused = not_ours_to_append(st)) {
            ::close(fd);
            return refused;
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
            if (::lstat(opened.file.c_str(), &now) == 0 && same_inode(now, st)) (void)::unlink(opened.file.c_str());
        }
        ::close(fd);
        return append_failure(n, err);
    }
    return errno_text(ENOENT);
}

}  // namespace cli::sys
