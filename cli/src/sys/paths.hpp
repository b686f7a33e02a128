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

// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

// Whether `path` itself (a link not followed) exists and belongs to another
// user. In a folder every user may write to, such as the temporary one,
// another user can plant a file or a link where we would read or write ours.
bool owned_by_another_user(const std::filesystem::path& path);

// A file of ours in such a folder is only ours when we own it and the folder
// holding it: true when another user owns either.
bool planted_by_another_user(const std::filesystem::path& file);

// Whether no user but us and root can change `path` (a link not followed):
// it belongs to one of the two and neither its group nor others may write
// to it, or, with `sticky_will_do`, it is a folder with the sticky bit (like
// /tmp), whose entries of ours others cannot remove or replace. A link is
// judged by its owner alone: only its folder can change it. False when it
// cannot be inspected.
bool kept_from_other_users(const std::filesystem::path& path, bool sticky_will_do);

// Whether `path` is `dir` or lies below it, by whole components as given:
// resolve links first where they may lead elsewhere.
bool lies_within(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace cli::sys
