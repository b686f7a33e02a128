#include "sys/locked_save.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "sys/atomic_file.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace cli::sys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One open description per locked place and thread: flock conflicts between
// descriptions even within a process, so a second take by the same thread
// shares the first one's instead of waiting on itself.
struct LockEntry {
    int fd = -1;
    std::pair<dev_t, ino_t> key;
    std::optional<fs::path> created;  // the lock file, when this run made it
    ~LockEntry();
};

namespace {

thread_local std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LockEntry>> held_by_this_thread;

std::string duration_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

// The file's resolved path: a link's target, a missing file's resolved folder.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    fs::path r = fs::weakly_canonical(abs, ec);
    return ec ? abs : r;
}

// FNV-1a: a stable name for a path, not a secret.
std::string path_hash(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

struct Opened {
    int fd = -1;
    std::string error;  // why the place could not be opened
    std::optional<fs::path> created;  // the lock file, when this open made it
};

Opened open_lock_file(const fs::path& lock) {
    // Never through a link: a repository could aim one anywhere the operator
    // may write.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Made here or found: a failed save takes back only a file it made.
        int fd = ::open(lock.c_str(), flags | O_CREAT | O_EXCL, 0600);
        const bool made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = ::open(lock.c_str(), flags);
        if (fd < 0 && errno == ENOENT) continue;  // removed between the two opens
        if (fd < 0) return {-1, errno_text(errno), std::nullopt};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            std::string why = "`";
            why += lock.filename().string();
            why += "` is not a regular file";
            return {-1, std::move(why), std::nullopt};
        }
        return {fd, {}, made ? std::optional<fs::path>(lock) : std::nullopt};
    }
    return {-1, errno_text(ENOENT), std::nullopt};
}

// Whether the lock file taken is still the one its path names: a failed save
// that made it removes it, and a run that waited on it then takes it anew.
bool still_named(int fd, const fs::path& lock) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

enum class Taken { Yes, Busy, Unsupported };

Taken try_flock(int fd, int& err) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Taken::Yes;
        err = errno;
        if (err == EINTR) continue;
        return err == EWOULDBLOCK ? Taken::Busy : Taken::Unsupported;
    }
}

// Waits for the lock on `fd` until the deadline; closes `fd` on failure.
std::optional<std::string> wait_for(int fd, const std::string& name, const LockOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const bool forever = options.wait == std::chrono::milliseconds::max();
    std::chrono::milliseconds pause = 1ms;
    bool told = false;
    for (;;) {
        int err = 0;
        const Taken taken = try_flock(fd, err);
        if (taken == Taken::Yes) return std::nullopt;
        if (taken == Taken::Unsupported) {
            ::close(fd);
            return errno_text(err);
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (!forever && waited >= options.wait) {
            ::close(fd);
            return "timed out after " + duration_text(options.wait) + " waiting for another run to release `" + name + "`";
        }
        if (!told && waited >= 1s && options.on_slow) {
            told = true;
            options.on_slow();
        }
        auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
        if (!forever) step = std::min(step, std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.wait - waited));
        std::this_thread::sleep_for(std::max(step, std::chrono::steady_clock::duration::zero()));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The folder holding `path` when it takes a flock (some network file
// systems do not); a busy one is simply waited for.
std::optional<int> open_folder(const fs::path& path) {
    const fs::path folder = resolved(path).parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int err = 0;
    if (try_flock(fd, err) == Taken::Unsupported) {
        ::close(fd);
        return std::nullopt;
    }
    ::flock(fd, LOCK_UN);
    return fd;
}

Opened open_named_lock_file(const fs::path& path) {
    const auto file = fallback_lock_path(path);
    if (!file) return {-1, "no folder to keep a lock file in", std::nullopt};
    if (auto err = create_directories(file->parent_path(), kPrivateDirMode)) return {-1, *err, std::nullopt};
    return open_lock_file(*file);
}

// Opens the place that stands for `path`'s lock. `name` is what a time-out
// names.
Opened open_place(const fs::path& path, const LockOptions& options, std::string& name) {
    switch (options.place) {
        case LockPlace::FileBeside:
            name = lock_path(path).filename().string();
            return open_lock_file(lock_path(path));
        case LockPlace::Folder:
            name = path.filename().string();
            if (auto fd = open_folder(path)) return {*fd, {}, std::nullopt};
            return open_named_lock_file(path);
        case LockPlace::OwnFile: {
            name = path.filename().string();
            Opened own = open_named_lock_file(path);
            if (own.fd >= 0) return own;
            if (auto fd = open_folder(path)) return {*fd, {}, std::nullopt};
            return own;
        }
    }
    return {-1, "no place to lock", std::nullopt};
}

// Whether git may know `folder`: a `.git` in it or a folder above it (or
// one that cannot be looked for), or GIT_DIR naming a repository anywhere.
// Asked of the file system, not of git, because git fails alike for "no
// repository" and for one it will not read.
bool repository_may_hold(const fs::path& folder) {
    if (const char* named = std::getenv("GIT_DIR"); named && *named) return true;
    for (fs::path at = folder;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat((at / ".git").c_str(), &st) == 0 || errno != ENOENT) return true;
        if (at == at.parent_path()) return false;
    }
}

// An `olvy.toml.lock` of an earlier version: removed only when it is an
// empty regular file of ours that nobody holds and git does not track.
void remove_leftover_lock_file(const fs::path& path) {
    const fs::path file = resolved(path);
    const fs::path leftover = lock_path(file);
    struct stat st {};
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || st.st_uid != ::geteuid()) return;
    const int fd = ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat again {};
    int err = 0;
    const bool ours = ::fstat(fd, &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev &&
                      again.st_size == 0 && try_flock(fd, err) == Taken::Yes;
    if (ours) {
        bool untracked = !repository_may_hold(file.parent_path());
        if (!untracked) {
            process::Options how;
            how.cwd = file.parent_path();
            how.timeout = 10s;
            const auto tracked =
                process::run("git", {"ls-files", "--error-unmatch", "--", leftover.filename().string()}, how);
            // Only 1 is git's "not in the index"; it exits 128 for a
            // repository it cannot or will not read (another user's, a
            // broken one). Tracked, or git could not tell: leave it.
            untracked = tracked.started && !tracked.timed_out && tracked.exit_code == 1;
        }
        if (untracked) ::unlink(leftover.c_str());
    }
    ::close(fd);
}

}  // namespace

LockEntry::~LockEntry() {
    held_by_this_thread.erase(key);
    if (fd >= 0) ::close(fd);
}

fs::path lock_path(const fs::path& path) {
    fs::path lock = path;
    lock += ".lock";
    return lock;
}

std::optional<std::string> lock_descriptor(int fd, const std::string& name, std::chrono::milliseconds wait) {
    // wait_for lets go of what it is given when it fails: a second descriptor
    // of the same open file, which holds the same lock.
    const int waiting = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (waiting < 0) return errno_text(errno);
    LockOptions options;
    options.wait = wait;
    if (auto err = wait_for(waiting, name, options)) return err;
    ::close(waiting);
    return std::nullopt;
}

std::optional<fs::path> fallback_lock_path(const fs::path& path) {
    const std::string name = "olvy-" + path_hash(resolved(path).string()) + ".lock";
    auto private_folder = [](const fs::path& dir) {
        struct stat st {};
        return dir.is_absolute() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    };
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && private_folder(runtime))
        return fs::path(runtime) / name;
    if (const fs::path system = "/run/user/" + std::to_string(::geteuid()); private_folder(system))
        return system / name;
    if (auto config = user_config_dir()) return *config / "olvy" / name;
    return std::nullopt;
}

CliResult<HeldLock> hold_lock(const fs::path& path, const LockOptions& options) {
    for (;;) {
        std::string name;
        Opened opened = open_place(path, options, name);
        if (opened.fd < 0) return CliError(opened.error);
        struct stat st {};
        if (::fstat(opened.fd, &st) != 0) {
            const int err = errno;
            ::close(opened.fd);
            return CliError(errno_text(err));
        }
        const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
        if (auto it = held_by_this_thread.find(key); it != held_by_this_thread.end()) {
            if (auto entry = it->second.lock()) {
                ::close(opened.fd);
                return HeldLock(std::move(entry));
            }
        }
        if (auto err = wait_for(opened.fd, name, options)) return CliError(*err);
        // A lock file that a failed save took back while this run waited on
        // it locks nothing any more: the one its path names now is taken.
        if (options.place == LockPlace::FileBeside && !still_named(opened.fd, lock_path(path))) {
            ::close(opened.fd);
            continue;
        }
        auto entry = std::make_shared<LockEntry>();
        entry->fd = opened.fd;
        entry->key = key;
        // Only a lock file beside the file is taken back: that is the one a
        // waiter checks again after its wait.
        if (options.place == LockPlace::FileBeside) entry->created = std::move(opened.created);
        held_by_this_thread[key] = entry;
        return HeldLock(std::move(entry));
    }
}

void HeldLock::remove_created_file() const {
    if (entry_ && entry_->created) {
        (void)::unlink(entry_->created->c_str());
        entry_->created.reset();
    }
}

CliResult<PreparedSave> PreparedSave::prepare(const LockedSave& save) {
    PreparedSave made;
    made.save_ = save;
    fs::path target;
    struct stat st {};
    std::size_t present = 0;
    if (!resolve_link_target(save.path, target) && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        present = static_cast<std::size_t>(st.st_size);
    if (auto err = PreparedWrite::prepare(save.path, present + kSaveRoomMargin, save.mode, made.write_))
        return CliError(*err).context(save.failure_context);
    made.prepared_ = true;
    return made;
}

PreparedSave PreparedSave::unprepared(const LockedSave& save) {
    PreparedSave made;
    made.save_ = save;
    return made;
}

Status PreparedSave::commit(const std::function<CliResult<std::string>()>& merge) {
    // A save that fails leaves no room it made either: its caller may then
    // take back the folder the room is in.
    Status saved = commit_locked(merge);
    if (!saved) write_ = PreparedWrite();
    return saved;
}

CliResult<HeldLock> hold_save_lock(const LockedSave& save, std::function<void()> on_slow) {
    LockOptions options;
    options.wait = save.wait;
    options.place = save.place;
    options.on_slow = std::move(on_slow);
    auto held = hold_lock(save.path, options);
    if (!held.ok()) return CliError(held.error().chain()).context(save.failure_context);
    return held;
}

Status PreparedSave::commit_locked(const std::function<CliResult<std::string>()>& merge) {
    auto held = hold_save_lock(save_);
    if (!held.ok()) return std::move(held).error();
    // Under the lock no save of ours is writing one now; the minute spares
    // a writer that takes no lock, and this run's own room is made young.
    write_.keep_fresh();
    remove_stale_temp_files(save_.path, kStaleTempAge);
    if (save_.place == LockPlace::Folder) remove_leftover_lock_file(save_.path);
    // A save that fails leaves no lock file it made: nothing that was not there.
    auto text = merge();
    if (!text) {
        held->remove_created_file();
        return std::move(text).error();
    }
    std::optional<std::string> err;
    if (!prepared_) err = PreparedWrite::prepare(save_.path, 0, save_.mode, write_);
    if (!err) err = write_.commit(*text);
    if (err) {
        held->remove_created_file();
        return CliError(*err).context(save_.failure_context);
    }
    return ok();
}

Status save_under_lock(const LockedSave& save, const std::function<CliResult<std::string>()>& merge) {
    return PreparedSave::unprepared(save).commit(merge);
}

}  // namespace cli::sys
