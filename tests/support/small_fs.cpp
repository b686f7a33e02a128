/*
 * Mounts a tmpfs of bounded size over a folder and makes it refuse writes in one of four ways.
 * impose() records the fault and brings it on, lift() undoes it from that record, and
 * run_options() uses the same record to choose the user for later runs. Space and inodes are
 * really used up, by files in one filler folder, so removing that folder gives them back.
 */
#include "small_fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "other_user.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Large enough for a configuration and a project file, small enough to fill
// in a moment.
constexpr const char* kSmallFsOptions = "size=256k,nr_inodes=64,mode=0755";
const char* const kFillerDir = ".filler";

bool mount_small(const fs::path& at) {
    return ::mount("olvy-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kSmallFsOptions) == 0;
}

// Writes until the device says no room: whole pages first, then single bytes.
void fill_bytes(const fs::path& dir) {
    const int fd = ::open((dir / "bytes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("small fs: cannot create the filler");
    static const char zeros[4096] = {};
    // A short write ends a pass just as a failed one does; the single bytes then take whatever
    // room the larger chunks left.
    for (std::size_t chunk : {sizeof zeros, std::size_t{1}}) {
        while (::write(fd, zeros, chunk) == static_cast<ssize_t>(chunk)) {
        }
    }
    ::close(fd);
}

// Makes empty files until no inode is left.
void use_up_inodes(const fs::path& dir) {
    for (int i = 0;; ++i) {
        // O_EXCL insists on a new file, so each turn costs an inode. With nr_inodes=64 fewer than
        // 64 files fit, because the root and the filler folder hold inodes too.
        const int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == ENOSPC) return;
            throw std::runtime_error("small fs: cannot use up inodes");
        }
        ::close(fd);
    }
}

// lchown changes a symbolic link itself and not its target, which may lie outside the tree. The
// iterator does not yield `top`, hence the separate first call.
void give_tree(const fs::path& top, uid_t uid) {
    if (::lchown(top.c_str(), uid, uid) != 0) throw std::runtime_error("small fs: chown failed");
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (::lchown(entry.path().c_str(), uid, uid) != 0) throw std::runtime_error("small fs: chown failed");
}

}  // namespace

std::string fault_name(DiskFault fault) {
    switch (fault) {
        case DiskFault::full: return "full";
        case DiskFault::no_inodes: return "no_inodes";
        case DiskFault::read_only: return "read_only";
        case DiskFault::not_writable: return "not_writable";
    }
    return "unknown";
}

std::optional<std::string> small_fs_unavailable() {
    // Worked out once per process, on the first call. The trial mount is detached before `probe`
    // goes out of scope and removes its folder.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "mounting a small tmpfs needs root";
        TempDir probe;
        if (!mount_small(probe.path())) return "a tmpfs cannot be mounted here: " + std::string(std::strerror(errno));
        ::umount2(probe.path().c_str(), MNT_DETACH);
        return std::nullopt;
    }();
    return reason;
}

SmallFs::SmallFs(fs::path at) : root_(std::move(at)) {
    // Whatever the folder already held is hidden while the tmpfs is mounted over it.
    fs::create_directories(root_);
    if (!mount_small(root_)) throw std::runtime_error("small fs: mount failed on " + root_.string());
}

SmallFs::~SmallFs() {
    // Detached, so an open file left by a failed test cannot keep it mounted.
    ::umount2(root_.c_str(), MNT_DETACH);
}

void SmallFs::impose(DiskFault fault, const Sandbox& sandbox) {
    // Recorded before the fault is brought on, so that lift() can also clear up after a fill that
    // threw half-way.
    fault_ = fault;
    imposed_ = true;
    const fs::path filler = root_ / kFillerDir;
    switch (fault) {
        case DiskFault::full:
            fs::create_directory(filler);
            fill_bytes(filler);
            break;
        case DiskFault::no_inodes:
            fs::create_directory(filler);
            use_up_inodes(filler);
            break;
        case DiskFault::read_only:
            // A remount replaces the mount's flags, so nosuid and nodev are named again to keep
            // them.
            if (::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
                throw std::runtime_error("small fs: read-only remount failed");
            break;
        case DiskFault::not_writable:
            give_tree(sandbox.home(), kOtherUid);
            // Mode 0555 denies writing to the owner as well, which matters when this folder lies
            // inside the home just given away.
            fs::permissions(root_, fs::perms(0555));
            break;
    }
}

void SmallFs::lift() {
    if (!imposed_) return;
    // fault_ keeps its value, because run_options() must still choose the other user after the
    // fault is lifted.
    imposed_ = false;
    switch (*fault_) {
        case DiskFault::full:
        case DiskFault::no_inodes: fs::remove_all(root_ / kFillerDir); break;
        case DiskFault::read_only:
            if (::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, kSmallFsOptions) != 0)
                throw std::runtime_error("small fs: read-write remount failed");
            break;
        case DiskFault::not_writable: fs::permissions(root_, fs::perms(0755)); break;
    }
}

RunOptions SmallFs::run_options(RunOptions base) const {
    if (fault_ == DiskFault::not_writable) base.as_uid = kOtherUid;
    return base;
}

}  // namespace testsupport
