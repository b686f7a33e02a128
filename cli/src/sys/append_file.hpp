// Appending a record (a line) to a file that other runs append to as well:
// the record is in the file whole, or not at all, so a reader never meets a
// cut line and the next run's record starts on a line of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cli::sys {

// How long an append waits for another run's append to the same file; a
// holder that keeps the lock longer costs the record, not the command.
inline constexpr std::chrono::milliseconds kAppendLockWait{2000};

// Appends `record` to the file at `path`, created with `mode` (less the
// umask) when missing; the folders on the way are not created. The record
// goes out in one write at the file's end, under the file's own lock, which
// every append of ours takes. A write that is not whole (a full disk, a
// quota, an I/O error) is cut off again: the file keeps the length it had
// before, and a file this call created is removed when it still holds
// nothing. Only a regular file of the effective user's, under no other name,
// takes the record, reached through no link another user owns: in a folder
// others may write, what they put where the file would be is never written
// to, nor a FIFO or a device waited on. The system's error text on failure,
// or what was refused.
std::optional<std::string> append_record(const std::filesystem::path& path, std::string_view record, unsigned mode);

}  // namespace cli::sys
