// Reading a whole file with the system's error text on failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cli::sys {

// Nothing the program reads is anywhere near this; a link to an endless
// device must not be read until memory runs out.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// Reads the file into `out`. Returns the system's error text on failure
// (a folder is an error, "Is a directory (os error 21)"), and "file is
// larger than 16 MiB" past that size: reading stops there, so nothing
// larger is ever held.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& out);

// Asks the system about `path` (links followed) and sets `exists`. Only "does
// not exist" (ENOENT, or ENOTDIR for a file on the way) counts as no file; any
// other failure, such as a link loop, is returned as the system's error text, so
// that a file we could not inspect is never taken for a missing one and replaced.
std::optional<std::string> check_exists(const std::filesystem::path& path, bool& exists);

// Appends `bytes` to text that may never exceed `limit` bytes (the caller
// checks that first), never reserving past `limit` and never holding two
// large copies while it grows: the peak stays near what is held.
void append_within(std::string& out, std::string_view bytes, std::size_t limit);

}  // namespace cli::sys
