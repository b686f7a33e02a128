// Per-user folders.
#pragma once

#include <filesystem>
#include <optional>

namespace cli::sys {

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config; absent when
// neither is usable.
std::optional<std::filesystem::path> user_config_dir();

// $HOME when set and not empty.
std::optional<std::filesystem::path> home_dir();

}  // namespace cli::sys
