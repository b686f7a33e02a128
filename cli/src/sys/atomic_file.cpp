#include "sys/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "sys/text.hpp"

namespace cli::sys {

namespace fs = std::filesystem;

namespace {

std::function<std::optional<std::string>()>& fault_hook() {
    static std::function<std::optional<std::string>()> hook;
    return hook;
}

// Temporary files are named ".{name}.tmp-" and six lower-case hex digits.
constexpr size_t kSuffixDigits = 6;

std::string random_suffix() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> dist(0, 0xFFFFFF);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06x", dist(rd));
    return buf;
}

std::string temp_prefix(const fs::path& target) {
    // Appended piecewise: GCC 12 misreads the chained operator+ (-Wrestrict).
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-";
    return name;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kSuffixDigits || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<std::string> resolve_link_target(const fs::path& path, fs::path& out) {
    fs::path cur = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = cur;
            return std::nullopt;
        }
        std::error_code ec;
        fs::path target = fs::read_symlink(cur, ec);
        if (ec) return ec.message();
        cur = target.is_absolute() ? target : cur.parent_path() / target;
    }
    return errno_text(ELOOP);
}

void set_atomic_write_fault(std::function<std::optional<std::string>()> fault) { fault_hook() = std::move(fault); }

ReservedWrite::~ReservedWrite() { drop(); }

ReservedWrite::ReservedWrite(ReservedWrite&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      final_mode_(other.final_mode_) {}

ReservedWrite& ReservedWrite::operator=(ReservedWrite&& other) noexcept {
    if (this != &other) {
        drop();
        fd_ = std::exchange(other.fd_, -1);
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        final_mode_ = other.final_mode_;
    }
    return *this;
}

void ReservedWrite::drop() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
}

std::optional<std::string> ReservedWrite::reserve(const fs::path& path, std::size_t room, std::optional<unsigned> mode) {
    drop();
    if (auto err = resolve_link_target(path, target_)) return err;

    // No mode for a new file: the ordinary one, 0666 less the umask, which the
    // system applies when it creates the temporary file.
    final_mode_ = mode;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
        if (!final_mode_) final_mode_ = st.st_mode & 07777;
    }
    // A file with a given or kept mode is private until it has that mode.
    const mode_t create_mode = final_mode_ ? 0600 : 0666;

    fs::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::string name = temp_prefix(target_);
        name += random_suffix();
        temp_ = dir / name;
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) return errno_text(errno);
    }
    if (fd < 0) return errno_text(EEXIST);
    fd_ = fd;
    if (room > 0) {
        if (const int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(room)); err != 0) {
            drop();
            return errno_text(err);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ReservedWrite::commit(std::string_view content) {
    if (fd_ < 0) return errno_text(EBADF);
    auto fail = [&](std::string why) {
        drop();
        return std::optional<std::string>(std::move(why));
    };

    // At the start of what was reserved, so no new room is needed for it.
    std::string_view rest = content;
    off_t at = 0;
    while (!rest.empty()) {
        ssize_t n = ::pwrite(fd_, rest.data(), rest.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        rest.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    if (::ftruncate(fd_, static_cast<off_t>(content.size())) != 0) return fail(errno_text(errno));
    if (fault_hook()) {
        if (auto why = fault_hook()()) return fail(*why);
    }
    if (final_mode_ && ::fchmod(fd_, *final_mode_) != 0) return fail(errno_text(errno));
    if (::fsync(fd_) != 0) return fail(errno_text(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp_.c_str());
        return errno_text(err);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        ::unlink(temp_.c_str());
        return errno_text(err);
    }
    // Make the rename itself durable.
    fs::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view content,
                                             std::optional<unsigned> mode) {
    ReservedWrite write;
    if (auto err = write.reserve(path, 0, mode)) return err;
    return write.commit(content);
}

void remove_stale_temp_files(const fs::path& path, std::chrono::seconds min_age) {
    fs::path target;
    if (resolve_link_target(path, target)) return;
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = temp_prefix(target);
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    const int dfd = ::dirfd(listing);
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temp_name(entry->d_name, prefix)) continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (now - written <= min_age) continue;
        (void)::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(listing);
}

std::optional<std::string> create_directories(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return std::nullopt;
    if (::mkdir(dir.c_str(), mode) == 0) {
        // The umask may have narrowed the mode; a new folder gets it exactly.
        (void)::chmod(dir.c_str(), mode);
        return std::nullopt;
    }
    int err = errno;
    if (err == ENOENT) {
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return errno_text(err);
        if (auto up = create_directories(parent, mode)) return up;
        if (::mkdir(dir.c_str(), mode) == 0) {
            (void)::chmod(dir.c_str(), mode);
            return std::nullopt;
        }
        err = errno;
    }
    // Whatever failed, a folder that is there now is all that was asked for.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return errno_text(err);
}

}  // namespace cli::sys
