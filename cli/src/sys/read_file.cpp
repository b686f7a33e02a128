#include "sys/read_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/text.hpp"

namespace cli::sys {

namespace {

const char* const kTooLarge = "file is larger than 16 MiB";
}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    // Non-blocking, so a named pipe at the path cannot hold the run forever;
    // regular files read the same either way.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno_text(errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            return errno_text(EISDIR);
        }
        if (S_ISREG(st.st_mode)) {
            if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
                ::close(fd);
                return std::string(kTooLarge);
            }
            out.reserve(static_cast<size_t>(st.st_size) + 1);
        }
    }
    // One byte past the limit tells a file of exactly the limit from a
    // larger one; growth never reserves beyond that.
    constexpr size_t kReadAtMost = kMaxFileBytes + 1;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, kReadAtMost - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            out.clear();
            return errno_text(err);
        }
        if (n == 0) break;
        append_within(out, std::string_view(buf, static_cast<size_t>(n)), kReadAtMost);
        if (out.size() > kMaxFileBytes) {
            ::close(fd);
            out.clear();
            out.shrink_to_fit();
            return std::string(kTooLarge);
        }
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

void append_within(std::string& out, std::string_view bytes, std::size_t limit) {
    const std::size_t needed = out.size() + bytes.size();
    if (needed > out.capacity()) {
        // Each doubling copies all that is held, old and new copy side by
        // side. Past a small size the whole limit is reserved at once
        // instead: its pages become resident only as they are written.
        constexpr std::size_t kDoubleUpTo = std::size_t{1} << 20;
        std::size_t capacity = needed <= kDoubleUpTo ? std::max(needed, out.capacity() * 2) : limit;
        // A fresh string gets exactly the capacity asked for; growing `out`
        // in place may round it up to twice its old capacity.
        std::string grown;
        grown.reserve(std::min(limit, capacity));
        grown.append(out);
        out.swap(grown);
    }
    out.append(bytes);
}

}  // namespace cli::sys
