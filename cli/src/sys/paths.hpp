// Per-user folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    enum class Kind { Uninspectable, Owner, GroupWritable, OthersWritable, UserWritable };
    PathFault() = default;
    PathFault(std::filesystem::path at, Kind what, unsigned long n, std::string why = {})
        : entry(std::move(at)), kind(what), number(n), reason(std::move(why)) {}
    std::filesystem::path entry;
    Kind kind = Kind::Uninspectable;
    unsigned long number = 0;  // the errno, the owner's or writer's uid, or the group's id
    // For a group: why it is not the operator's alone, as group_shared_reason
    // words it; empty reads "which is not yours alone".
    std::string reason;
    // A folder's default ACL lets the writer write what is made in it, not
    // the folder itself.
    bool by_default_acl = false;
    // The link of the tree followed last on the way to `entry`; empty when
    // none was.
    std::filesystem::path link;
};

// The fault in words, the entry in backticks: "`/srv/team` is writable by
// others", "`/srv/team` has a default ACL that lets uid 1001 write what is
// made in it", then " (reached by the link `…`)" when a link led there.
std::string describe(const PathFault& fault);

// What judging a path asks of the system, apart so that a test can stage a
// file system and a user database.
struct PathLookups {
    // 0, else the errno.
    std::function<int(const std::string& path, struct stat& st)> lstat;
    std::function<int(const std::string& path, std::string& target)> readlink;
    // The names in a folder, without "." and ".."; 0, else the errno. A
    // folder of the kernel's own (processes, devices) lists none.
    std::function<int(const std::string& dir, std::vector<std::string>& names)> list;
    // The extended attribute `name` of the entry itself, a link not
    // followed; 0, else the errno (ENODATA when it has none, EOPNOTSUPP
    // where its file system keeps none).
    std::function<int(const std::string& path, const char* name, std::string& value)> xattr;
    // The owners that count as the operator.
    std::vector<uid_t> trusted;
    // Whether only trusted users may hold the group.
    std::function<bool(gid_t)> group_is_private;
    // Why a group that is not private is not; unset when no more can be said.
    std::function<std::string(gid_t)> group_shared_reason;
};

// The owners that count as the operator: the effective user and root, and,
// when root runs for a user through sudo, the user `SUDO_UID` names, whose
// own files those are.
std::vector<uid_t> operator_uids();
bool is_operators_uid(uid_t uid);

// This process's: the operator is operator_uids(). Groups are judged by the
// user and group databases.
PathLookups system_lookups();

// Follows the absolute `path` from `/` as the system would, links and ".."
// included, and judges each entry it passes: owned by a trusted user, and
// writable neither by others nor by a group that is not private (a link is
// judged by its owner alone, since only its folder can change it; a device
// or a socket too, since it holds nothing that is run or served). An entry
// with an access ACL is judged by its entries instead of the group bits,
// which then hold the ACL's mask: a named user with write must be trusted,
// a named group with write private. A folder's default ACL, which decides
// who may write what is created in it, is judged the same way. A sticky
// folder open to all (like /tmp) fails too: others cannot replace our
// entries there, but they can add the ones build tools look for in every
// folder above their own. The first fault, or none when no other user can
// change where `path` leads.
std::optional<PathFault> judge_chain(const std::filesystem::path& path, const PathLookups& lookups);

// judge_chain for `top`, then every entry below where it leads, each as the
// way's entries are; a link is judged as an entry and where it leads as a
// way, and a folder it leads to is judged whole too. A link that leads to no
// entry (an editor's lock, a program of a package not installed) is judged
// by the way to the missing name: the folders that exist on it pass, so only
// a trusted user can make that name. A link that loops (a test's fixture) is
// judged by its way round, each link on it as an entry. Listing follows no
// link; each folder's entries are walked once.
std::optional<PathFault> judge_tree(const std::filesystem::path& top, const PathLookups& lookups);

// One entry of a POSIX ACL as the kernel keeps it in the extended
// attributes "system.posix_acl_access" and "system.posix_acl_default".
struct AclEntry {
    enum Tag : std::uint16_t { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;  // 4 read, 2 write, 1 search or run
    std::uint32_t id = 0;    // the named user's or group's
};

// The entries of such an attribute's value; none when it is not one.
std::optional<std::vector<AclEntry>> parse_acl(std::string_view bytes);

// Whether `path` is `dir` or lies below it, by whole components as given:
// resolve links first where they may lead elsewhere.
bool lies_within(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace cli::sys
