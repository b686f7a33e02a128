// Reading a whole file with the system's error text on failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cli::sys {

// Reads the file into `out`. Returns the system's error text on failure
// (a folder is an error, "Is a directory (os error 21)").
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& out);

// Asks the system about `path` (links followed) and sets `exists`. Only "does
// not exist" (ENOENT, or ENOTDIR for a file on the way) counts as no file; any
// other failure, such as a link loop, is returned as the system's error text, so
// that a file we could not inspect is never taken for a missing one and replaced.
std::optional<std::string> check_exists(const std::filesystem::path& path, bool& exists);

}  // namespace cli::sys
