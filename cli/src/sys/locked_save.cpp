#include "sys/locked_save.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "sys/atomic_file.hpp"
#include "sys/text.hpp"

namespace cli::sys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string duration_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

// The system drops the lock when the descriptor is closed, and so when the
// holder dies, however it dies.
class HeldLock {
public:
    explicit HeldLock(int fd) : fd_(fd) {}
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

std::optional<std::string> acquire(const fs::path& lock, std::chrono::milliseconds wait, int& fd_out) {
    // Never through a link: a repository could point `olvy.toml.lock`
    // anywhere the operator may write.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return errno_text(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        std::string why = "`";
        why += lock.filename().string();
        why += "` is not a regular file";
        return why;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds pause = 1ms;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_out = fd;
            return std::nullopt;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            return errno_text(err);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(fd);
            return "timed out after " + duration_text(wait) + " waiting for another run to release `" +
                   lock.filename().string() + "`";
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

fs::path lock_path(const fs::path& path) {
    fs::path lock = path;
    lock += ".lock";
    return lock;
}

Status save_under_lock(const LockedSave& save, const std::function<CliResult<std::string>()>& merge) {
    int fd = -1;
    if (auto err = acquire(lock_path(save.path), save.wait, fd)) return CliError(*err).context(save.failure_context);
    HeldLock held(fd);
    // Under the lock no save of ours is writing one now; the minute spares
    // a writer that takes no lock.
    remove_stale_temp_files(save.path, kStaleTempAge);
    OLVY_TRY_ASSIGN(std::string text, merge());
    if (auto err = write_file_atomic(save.path, text, save.mode)) return CliError(*err).context(save.failure_context);
    return ok();
}

}  // namespace cli::sys
