// Whole-file writes that never leave a half-written file behind: the text goes
// to a temporary file beside the target, is flushed to disk and renamed over
// it. A symbolic link is kept: the file it points to is replaced.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cli::sys {

// Mode for files that hold a token, a password or a secret.
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPrivateDirMode = 0700;

// Replaces the file at `path` with `content`. The new file gets `mode` when
// given, else the old file's mode (0666 less the umask for a new file). On
// failure the old file is intact, no temporary file remains, and the result is
// the system's error text.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                             std::optional<unsigned> mode);

// write_file_atomic in two steps, for a file that must be written after a
// step that cannot be taken back (a process started): reserve makes the
// temporary file beside the target and sets `room` bytes aside for it on
// disk, so a folder or a disk that will not take the file fails there, before
// that step; commit then writes the content, needing no more room while it
// fits in what was set aside, and renames it into place. The system's error
// text on failure, which leaves no temporary file, as does dropping a
// reserved write uncommitted.
class ReservedWrite {
public:
    ReservedWrite() = default;
    ~ReservedWrite();
    ReservedWrite(ReservedWrite&& other) noexcept;
    ReservedWrite& operator=(ReservedWrite&& other) noexcept;
    ReservedWrite(const ReservedWrite&) = delete;
    ReservedWrite& operator=(const ReservedWrite&) = delete;

    // `mode` as write_file_atomic takes it.
    std::optional<std::string> reserve(const std::filesystem::path& path, std::size_t room,
                                       std::optional<unsigned> mode);
    // Once, after a reserve that succeeded.
    std::optional<std::string> commit(std::string_view content);

private:
    void drop();

    int fd_ = -1;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::optional<unsigned> final_mode_;
};

// The file a write to `path` replaces: symbolic links followed one by one
// to the first path that is no link, which may not exist. The system's error
// text when a link cannot be read or the chain does not end (a loop).
std::optional<std::string> resolve_link_target(const std::filesystem::path& path, std::filesystem::path& out);

// Removes what write_file_atomic left when a run was killed while writing
// `path`: temporary files of its naming beside the file it writes (a link's
// target), regular files owned by this user, last written more than
// `min_age` ago. A younger one may be another run's write in progress. Best
// effort: what cannot be inspected or removed stays.
void remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds min_age);

// Creates `dir` and missing ancestors; folders created get `mode`. Returns the
// system's error text on failure.
std::optional<std::string> create_directories(const std::filesystem::path& dir, unsigned mode);

// Tests only: called after the content is written to the temporary file;
// returning an error text makes the write fail there.
void set_atomic_write_fault(std::function<std::optional<std::string>()> fault);

}  // namespace cli::sys
