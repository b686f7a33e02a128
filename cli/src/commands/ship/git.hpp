// What `ship` asks of the source directory's git repository. Every call runs
// `git -C <dir> ...` without a shell; git's own output is never shown, and
// only an unexpected answer to the commit id question is an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"

namespace cli::commands::ship {

// HEAD's commit id; without one (no repository, no commit, no git) a
// clock-based stand-in from clock_revision(now).
CliResult<std::string> detect_git_sha(const std::filesystem::path& source_dir);

// The fetch address of the remote "origin", or none.
std::optional<std::string> detect_git_remote_url_optional(const std::filesystem::path& source_dir);

// Commits olvy.toml alone (other staged work stays staged), and when it is a
// link within its folder the file it leads to as well, and pushes it. Never
// fails; a refused step, a repository git refuses to work in (with git's
// reason), or a linked-to file git does not take (one in a nested
// repository: then nothing is committed) is reported by one warning line on
// standard error, except where there is no repository or no git to ask.
void commit_and_push_olvy_toml(const std::filesystem::path& source_dir);

// The first 12 of 16 lower-case hexadecimal digits of the milliseconds since
// 1970 (0 before it).
std::string clock_revision(std::chrono::system_clock::time_point now);

}  // namespace cli::commands::ship
