#include "sys/atomic_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/paths.hpp"
#include "sys/read_file.hpp"
#include "sys/terminating_signals.hpp"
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

// Temporary files not yet renamed or removed, where the cleanup of a
// terminating signal can read their names: a run ended by Ctrl-C leaves none
// in the user's folder. A place is taken and named, and given up, inside a
// WholeStep, so the cleanup finds it either free or whole.
constexpr int kListedTemps = 8;
enum ListedState : int { kFree, kTaken, kNamed };
struct ListedTemp {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
ListedTemp g_listed[kListedTemps];

void remove_listed_temps(int) {
    for (ListedTemp& temp : g_listed)
        if (temp.state.load() == kNamed) (void)::unlink(temp.path);
}

// The place where `path` is listed, or -1 when none is free (the sweep of
// stale files is then all that takes it back).
int list_temp(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kListedTemps; ++i) {
        int free = kFree;
        if (!g_listed[i].state.compare_exchange_strong(free, kTaken)) continue;
        std::memcpy(g_listed[i].path, path.c_str(), path.size() + 1);
        g_listed[i].state.store(kNamed);
        return i;
    }
    return -1;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kSuffixDigits || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::optional<std::string> remove_record_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // A link goes itself, and only when it leads to a record.
    if (S_ISLNK(st.st_mode)) {
        struct stat led {};
        if (::stat(path.c_str(), &led) != 0 || !S_ISREG(led.st_mode)) return std::nullopt;
    } else if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_text(errno);
    return std::nullopt;
}

std::optional<std::string> not_a_regular_file(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : nullptr;
    std::string text = "not a regular file";
    if (kind) {
        text += " (";
        text += kind;
        text += ")";
    }
    return text;
}

std::optional<std::string> resolve_link_target(const fs::path& path, fs::path& out, bool own_links_only) {
    fs::path cur = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = cur;
            return std::nullopt;
        }
        if (own_links_only && !is_operators_uid(st.st_uid)) {
            std::string text = "`";
            text += cur.native();
            text += "` is a link of uid ";
            text += std::to_string(st.st_uid);
            text += ", not yours";
            return text;
        }
        std::error_code ec;
        fs::path target = fs::read_symlink(cur, ec);
        if (ec) return ec.message();
        cur = target.is_absolute() ? target : cur.parent_path() / target;
    }
    return errno_text(ELOOP);
}

void set_atomic_write_fault(std::function<std::optional<std::string>()> fault) { fault_hook() = std::move(fault); }

namespace {

// Whether `id` is how this run's user namespace shows an owner it does not
// map: the overflow id, in a namespace whose map is not the whole range. A
// rootless container or a bind-mounted home shows a host owner so, and an
// fchown to it would give the file to the namespace's own `nobody`. Outside
// any namespace that id is `nobody`, a real owner. Where /proc cannot tell,
// the id counts as unknown: a file kept by its writer loses less than one
// handed to a stranger.
bool unmapped_owner(unsigned id, const char* overflow_file, const char* map_file) {
    unsigned overflow = 65534;
    std::string text;
    if (!read_whole_file(overflow_file, text)) {
        const std::string number = trim(text);
        char* end = nullptr;
        const unsigned long value = std::strtoul(number.c_str(), &end, 10);
        if (!number.empty() && *end == '\0') overflow = static_cast<unsigned>(value);
    }
    if (id != overflow) return false;
    if (read_whole_file(map_file, text)) return true;
    return split_white_space(text) != std::vector<std::string>{"0", "0", "4294967295"};
}

// The new file takes the old one's owner and group where this run may give
// them, as a write into the old file would have left them: as root both;
// otherwise the group, when the user belongs to it. Where the system will
// not (an owner a container does not map), the group alone is tried. An
// owner or group the namespace cannot name stays the writer's.
void keep_owner(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return;
    const uid_t uid = old.st_uid == now.st_uid ||
                              unmapped_owner(old.st_uid, "/proc/sys/kernel/overflowuid", "/proc/self/uid_map")
                          ? static_cast<uid_t>(-1)
                          : old.st_uid;
    const gid_t gid = old.st_gid == now.st_gid ||
                              unmapped_owner(old.st_gid, "/proc/sys/kernel/overflowgid", "/proc/self/gid_map")
                          ? static_cast<gid_t>(-1)
                          : old.st_gid;
    if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1)) return;
    if (::fchown(fd, uid, gid) == 0 || uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) return;
    (void)::fchown(fd, static_cast<uid_t>(-1), gid);
}

std::optional<std::string> write_all(int fd, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

// Room for `size` bytes. Where the file system cannot allocate (some network
// and older ones), zeros are written and flushed instead, so the room is as
// real as the write will need.
std::optional<std::string> reserve_room(int fd, std::size_t size) {
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err == 0) return std::nullopt;
    if (err != EOPNOTSUPP && err != EINVAL && err != ENOSYS) return errno_text(err);
    static const char zeros[4096] = {};
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, sizeof zeros);
        if (auto why = write_all(fd, std::string_view(zeros, n))) return why;
        left -= n;
    }
    if (::fsync(fd) != 0) return errno_text(errno);
    return std::nullopt;
}

}  // namespace

// Here, where OnTerminatingSignal is whole, so that a file making one needs
// only the header.
PreparedWrite::PreparedWrite() = default;

PreparedWrite::PreparedWrite(PreparedWrite&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      final_mode_(other.final_mode_),
      fd_(other.fd_),
      listed_(other.listed_),
      on_signal_(std::move(other.on_signal_)) {
    other.fd_ = -1;
    other.listed_ = -1;
}

PreparedWrite& PreparedWrite::operator=(PreparedWrite&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        final_mode_ = other.final_mode_;
        fd_ = other.fd_;
        listed_ = other.listed_;
        on_signal_ = std::move(other.on_signal_);
        other.fd_ = -1;
        other.listed_ = -1;
    }
    return *this;
}

PreparedWrite::~PreparedWrite() { discard(); }

void PreparedWrite::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    let_go_of_temp(true);
}

std::optional<std::string> PreparedWrite::open_temp(unsigned create_mode) {
    if (!on_signal_) on_signal_ = std::make_unique<OnTerminatingSignal>(remove_listed_temps);
    // Named as the run names it (it never changes its working folder): a
    // way from the root may be closed to a run that sudo has made another
    // user.
    fs::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = temp_prefix(target_);
        name += random_suffix();
        fs::path temp = dir / name;
        int err = 0;
        {
            // Made and listed together: a signal finds neither or both. Only
            // system calls and copies inside (no allocation).
            WholeStep step;
            fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(create_mode));
            if (fd_ >= 0)
                listed_ = list_temp(temp.native());
            else
                err = errno;
        }
        if (fd_ >= 0) {
            temp_ = std::move(temp);
            return std::nullopt;
        }
        if (err != EEXIST) return errno_text(err);
    }
    return errno_text(EEXIST);
}

void PreparedWrite::let_go_of_temp(bool remove) {
    {
        WholeStep step;
        if (remove) (void)::unlink(temp_.c_str());
        if (listed_ >= 0) g_listed[listed_].state.store(kFree);
    }
    listed_ = -1;
    on_signal_.reset();
}

std::optional<std::string> PreparedWrite::prepare(const fs::path& path, std::size_t reserve,
                                                  std::optional<unsigned> mode, PreparedWrite& out) {
    out.discard();
    PreparedWrite made;
    if (auto err = resolve_link_target(path, made.target_)) return err;

    // No mode for a new file: the ordinary one, 0666 less the umask, which the
    // system applies when it creates the temporary file.
    made.final_mode_ = mode;
    struct stat st {};
    if (::stat(made.target_.c_str(), &st) == 0) {
        if (auto what = not_a_regular_file(st)) return what;
        if (!made.final_mode_) made.final_mode_ = st.st_mode & 07777;
    }
    // A file with a given or kept mode is private until it has that mode.
    const unsigned create_mode = made.final_mode_ ? 0600 : 0666;
    if (auto err = made.open_temp(create_mode)) return err;
    if (reserve > 0) {
        if (auto err = reserve_room(made.fd_, reserve)) return err;
    }
    out = std::move(made);
    return std::nullopt;
}

void PreparedWrite::keep_fresh() const {
    if (fd_ >= 0) (void)::futimens(fd_, nullptr);
}

std::optional<std::string> PreparedWrite::commit(std::string_view content) {
    if (fd_ < 0) return errno_text(EBADF);
    // Another run's sweep took the file while this one waited over a minute
    // (a slow request): a new one is made.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        ::close(fd_);
        fd_ = -1;
        let_go_of_temp(false);
        if (auto err = open_temp(final_mode_ ? 0600 : 0666)) return err;
    }
    auto fail = [&](std::string why) {
        discard();
        return std::optional<std::string>(std::move(why));
    };
    if (::lseek(fd_, 0, SEEK_SET) != 0) return fail(errno_text(errno));
    if (auto why = write_all(fd_, content)) return fail(*why);
    // What was reserved beyond the text goes.
    if (::ftruncate(fd_, static_cast<off_t>(content.size())) != 0) return fail(errno_text(errno));
    if (fault_hook()) {
        if (auto why = fault_hook()()) return fail(*why);
    }
    // Looked at again: what stands there may have changed since prepare.
    struct stat old {};
    if (::stat(target_.c_str(), &old) == 0) {
        if (auto what = not_a_regular_file(old)) return fail(*what);
        keep_owner(fd_, old);
    }
    if (final_mode_ && ::fchmod(fd_, *final_mode_) != 0) return fail(errno_text(errno));
    if (::fsync(fd_) != 0) return fail(errno_text(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        int err = errno;
        let_go_of_temp(true);
        return errno_text(err);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        let_go_of_temp(true);
        return errno_text(err);
    }
    let_go_of_temp(false);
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
    PreparedWrite write;
    if (auto err = PreparedWrite::prepare(path, 0, mode, write)) return err;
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

std::optional<std::string> create_directories(const fs::path& dir, unsigned mode, std::vector<fs::path>* created) {
    if (dir.empty()) return std::nullopt;
    auto made = [&] {
        // The umask may have narrowed the mode; a new folder gets it exactly.
        (void)::chmod(dir.c_str(), mode);
        if (created) created->push_back(dir);
        return std::nullopt;
    };
    if (::mkdir(dir.c_str(), mode) == 0) return made();
    int err = errno;
    if (err == ENOENT) {
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return errno_text(err);
        if (auto up = create_directories(parent, mode, created)) return up;
        if (::mkdir(dir.c_str(), mode) == 0) return made();
        err = errno;
    }
    // Whatever failed, a folder that is there now is all that was asked for.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return errno_text(err);
}

void remove_created_directories(const std::vector<fs::path>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)::rmdir(it->c_str());
}

}  // namespace cli::sys
