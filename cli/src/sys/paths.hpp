// Per-user folders.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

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

// The first entry on the way to a path that another user could change, and
// how.
struct PathFault {
    enum class Kind { Uninspectable, Owner, GroupWritable, OthersWritable };
    PathFault() = default;
    PathFault(std::filesystem::path at, Kind what, unsigned long n, std::string why = {})
        : entry(std::move(at)), kind(what), number(n), reason(std::move(why)) {}
    std::filesystem::path entry;
    Kind kind = Kind::Uninspectable;
    unsigned long number = 0;  // the errno, the owner's uid or the group's id
    // For a group: why it is not the operator's alone, as group_shared_reason
    // words it; empty reads "which is not yours alone".
    std::string reason;
};

// The fault in words, the entry in backticks: "`/srv/team` is writable by
// others".
std::string describe(const PathFault& fault);

// What judging a path asks of the system, apart so that a test can stage a
// file system and a user database.
struct PathLookups {
    // 0, else the errno.
    std::function<int(const std::string& path, struct stat& st)> lstat;
    std::function<int(const std::string& path, std::string& target)> readlink;
    // The owners that count as the operator.
    std::vector<uid_t> trusted;
    // Whether only trusted users may hold the group.
    std::function<bool(gid_t)> group_is_private;
    // Why a group that is not private is not; unset when no more can be said.
    std::function<std::string(gid_t)> group_shared_reason;
};

// This process's: the operator is the effective user and root, and, when
// root runs for a user through sudo, the user `SUDO_UID` names, whose own
// checkout that is. Groups are judged by the user and group databases.
PathLookups system_lookups();

// Follows the absolute `path` from `/` as the system would, links and ".."
// included, and judges each entry it passes: owned by a trusted user, and
// writable neither by others nor by a group that is not private (a link is
// judged by its owner alone, since only its folder can change it). A sticky
// folder may be open to all (like /tmp): others cannot rename or replace our
// entries in it. Not the last entry, though, where a missing name below it
// could still be taken. The first fault, or none when no other user can
// change where `path` leads.
std::optional<PathFault> judge_chain(const std::filesystem::path& path, const PathLookups& lookups);

// Whether `path` is `dir` or lies below it, by whole components as given:
// resolve links first where they may lead elsewhere.
bool lies_within(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace cli::sys
