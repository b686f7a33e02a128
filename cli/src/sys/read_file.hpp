// Reading a whole file with the system's error text on failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cli::sys {

// Reads the file into `out`. Returns the system's error text on failure
// (a folder is an error, "Is a directory (os error 21)").
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& out);

}  // namespace cli::sys
