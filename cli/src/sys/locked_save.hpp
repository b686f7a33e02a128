// Saving a file that several runs may save at once. A save holds an
// exclusive lock while it reads the file again, merges its own changes into
// what it finds and replaces the file atomically, so that no run's change is
// lost to another run's stale copy.
//
// The lock is taken on the folder that holds the file, so nothing is left
// beside a file in the user's project; only where a folder cannot be locked
// does a lock file in the user's runtime folder stand in. olvy's own
// configuration keeps its documented lock file beside it; a file that must
// not share its folder's lock (a service's state) has one of its own in the
// runtime folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "sys/atomic_file.hpp"

namespace cli::sys {

inline constexpr std::chrono::seconds kSaveLockWait{10};
// Temporary files of a killed run older than this are removed by the next save.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Where the lock of a file lives.
enum class LockPlace {
    // The folder holding the file (its resolved path), else a file in the
    // runtime folder named from that path.
    Folder,
    // `<file>.lock` beside the file, created 0600.
    FileBeside,
    // The file's own lock file in the runtime folder (fallback_lock_path),
    // shared with no other file of its folder; the folder stands in only
    // where no such file can be kept.
    OwnFile,
};

struct LockOptions {
    // How long to wait for another holder; milliseconds::max() waits as long
    // as it takes.
    std::chrono::milliseconds wait = kSaveLockWait;
    LockPlace place = LockPlace::Folder;
    // Called once when the wait has lasted a second, so a long wait can be
    // explained to the operator.
    std::function<void()> on_slow;
};

// An exclusive lock, released when the object goes (and by the system when
// the process dies, however it dies). Its descriptor is close-on-exec, so no
// child keeps it. A thread that already holds the lock of a place takes it
// again at once: a run never waits on itself.
struct LockEntry;

class HeldLock {
public:
    HeldLock() = default;
    HeldLock(HeldLock&&) noexcept = default;
    HeldLock& operator=(HeldLock&&) noexcept = default;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // Whether this object holds a lock (a moved-from one does not).
    bool held() const { return entry_ != nullptr; }
    // Removes the lock file beside the file when this take made it, for a
    // save that failed; a run waiting on it then takes the next one.
    void remove_created_file() const;

private:
    friend CliResult<HeldLock> hold_lock(const std::filesystem::path&, const LockOptions&);
    explicit HeldLock(std::shared_ptr<LockEntry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<LockEntry> entry_;
};

// Takes the lock that guards `path`. The error is the reason alone, such as
// "timed out after 10 s waiting for another run to release `olvy.toml`".
CliResult<HeldLock> hold_lock(const std::filesystem::path& path, const LockOptions& options = {});

struct LockedSave {
    std::filesystem::path path;
    // The written file's mode; when absent, write_file_atomic's rule.
    std::optional<unsigned> mode;
    // The outermost message of a failure to lock or to write, such as
    // "failed to write /home/me/.config/olvy/cli.toml".
    std::string failure_context;
    std::chrono::milliseconds wait = kSaveLockWait;
    LockPlace place = LockPlace::Folder;
};

// The lock a save of `save.path` takes, for a run that holds it over more
// than the save (a first `ship` over the create its save records): the save
// then takes it again at once. `on_slow` as LockOptions has it; the error is
// `failure_context` over the reason.
CliResult<HeldLock> hold_save_lock(const LockedSave& save, std::function<void()> on_slow = {});

// Room beyond the file's present size that a save reserves before it merges:
// a new token pair or a few more keys fit.
inline constexpr std::size_t kSaveRoomMargin = 16 * 1024;

// A save whose room is made first (PreparedWrite): the temporary file beside
// the file, with room for its present size and kSaveRoomMargin. A run that
// must not do something unless its save can follow (spend a refresh token,
// create an app) prepares, does it, then commits; a failed prepare has done
// nothing and left nothing.
class PreparedSave {
public:
    // The error is `failure_context` over the system's text.
    static CliResult<PreparedSave> prepare(const LockedSave& save);
    // One whose room is made after the merge, when nothing waits on the save:
    // the file's own faults (a folder in its place, a link loop) are then
    // told as the merge reads it.
    static PreparedSave unprepared(const LockedSave& save);
    // save_under_lock's steps, writing into the room made; once only.
    Status commit(const std::function<CliResult<std::string>()>& merge);

private:
    Status commit_locked(const std::function<CliResult<std::string>()>& merge);
    LockedSave save_;
    PreparedWrite write_;
    bool prepared_ = false;
};

// An unprepared save (above): takes the lock (waited for at most `wait`), removes
// stale temporary files of earlier runs, asks `merge` for the text to write
// (it reads the file as it is now), writes that text atomically and releases
// the lock. An error of `merge` is returned as it is and nothing is written;
// a failed save removes the lock file beside the file when it made it. With a
// folder lock, an empty `<file>.lock` that an earlier version left beside the
// file is removed when it is plainly a leftover of ours.
Status save_under_lock(const LockedSave& save, const std::function<CliResult<std::string>()>& merge);

// The lock file beside `path` (LockPlace::FileBeside).
std::filesystem::path lock_path(const std::filesystem::path& path);

// The lock file named for `path` (LockPlace::OwnFile, and where a folder
// cannot be locked): `olvy-<hash of the resolved path>.lock` in the user's
// runtime folder, else in olvy's configuration folder. The runtime folder is
// $XDG_RUNTIME_DIR, else the system's /run/user/<uid>, when it is a folder
// of ours that no one else may write to; so a run that is not handed the
// variable (cron, sudo) still finds the place a login shell's run uses.
std::optional<std::filesystem::path> fallback_lock_path(const std::filesystem::path& path);

// Takes an exclusive flock on the open file `fd`, waiting at most `wait` for
// another holder; the lock goes with the descriptor. The error names `name`
// as hold_lock's does.
std::optional<std::string> lock_descriptor(int fd, const std::string& name, std::chrono::milliseconds wait);

}  // namespace cli::sys
