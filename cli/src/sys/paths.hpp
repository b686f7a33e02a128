// Per-user folders.
#pragma once

#include <filesystem>
#include <optional>

#include "error.hpp"

namespace cli::sys {

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config; absent when
// neither is usable.
std::optional<std::filesystem::path> user_config_dir();

// The process's current directory, absolute; else "failed to read current
// directory: " and the system's reason.
CliResult<std::filesystem::path> current_dir();

// $HOME when set and not empty.
std::optional<std::filesystem::path> home_dir();

}  // namespace cli::sys
