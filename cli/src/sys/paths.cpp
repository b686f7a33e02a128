#include "sys/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sys/accounts.hpp"
#include "sys/text.hpp"

namespace cli::sys {

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

CliResult<std::filesystem::path> current_dir() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    if (ec)
        return CliError("failed to read current directory: " + errno_text(ec.value()));
    return dir;
}

std::filesystem::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) {
        std::filesystem::path p(tmp);
        if (p.is_absolute()) return p;
    }
    return "/tmp";
}

namespace {

std::optional<struct stat> link_status(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

bool owned_by_another_user(const std::filesystem::path& path) {
    const auto st = link_status(path);
    return st && st->st_uid != ::geteuid();
}

std::string describe(const PathFault& fault) {
    std::string text = "`";
    text += fault.entry.native();
    text += '`';
    std::string writer;
    switch (fault.kind) {
    case PathFault::Kind::Owner:
        text += " belongs to uid " + std::to_string(fault.number);
        break;
    case PathFault::Kind::GroupWritable:
        writer = "group " + std::to_string(fault.number);
        break;
    case PathFault::Kind::OthersWritable:
        writer = "others";
        break;
    case PathFault::Kind::UserWritable:
        writer = "uid " + std::to_string(fault.number);
        break;
    case PathFault::Kind::Uninspectable:
        text += " cannot be inspected: " + errno_text(static_cast<int>(fault.number));
        break;
    }
    if (!writer.empty())
        text += fault.by_default_acl ? " has a default ACL that lets " + writer + " write what is made in it"
                                     : " is writable by " + writer;
    if (fault.kind == PathFault::Kind::GroupWritable)
        text += ", " + (fault.reason.empty() ? std::string("which is not yours alone") : fault.reason);
    if (!fault.link.empty()) {
        text += " (reached by the link `";
        text += fault.link.native();
        text += "`)";
    }
    return text;
}

namespace {

// The user sudo ran us for, when it ran us as root.
std::optional<uid_t> sudo_uid() {
    const char* text = std::getenv("SUDO_UID");
    if (text == nullptr || *text == '\0') return std::nullopt;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), uid, 10);
    if (ec != std::errc() || *end != '\0' || uid == static_cast<uid_t>(-1)) return std::nullopt;
    return uid;
}

// Keeps links from looping for ever, as the system does.
constexpr int kMaxLinks = 40;

void push_components(std::deque<std::string>& todo, const std::string& path) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) names.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    todo.insert(todo.begin(), names.begin(), names.end());
}

// Kernel file systems: what they hold is the kernel's, and walking them
// would cost much and say nothing about who may change a tree.
bool kernels_own(int dir) {
    struct statfs fs {};
    if (::fstatfs(dir, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0UL:      // proc
    case 0x62656572UL:  // sysfs
    case 0x1cd1UL:      // devpts
    case 0x27e0ebUL:    // cgroup
    case 0x63677270UL:  // cgroup2
    case 0x64626720UL:  // debugfs
    case 0x74726163UL:  // tracefs
    case 0x73636673UL:  // securityfs
    case 0xcafe4a11UL:  // bpf
        return true;
    default:
        return false;
    }
}

int list_folder(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    if (kernels_own(fd)) {
        ::close(fd);
        return 0;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            err = errno;
            break;
        }
        const std::string_view name = d->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return err;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

bool trusted_uid(const PathLookups& lookups, uid_t uid) {
    return std::find(lookups.trusted.begin(), lookups.trusted.end(), uid) != lookups.trusted.end();
}

// A group that is not the operator's alone, and why, as the accounts tell.
PathFault group_fault(const std::string& entry, gid_t gid, const PathLookups& lookups) {
    return PathFault{entry, PathFault::Kind::GroupWritable, gid,
                     lookups.group_shared_reason ? lookups.group_shared_reason(gid) : ""};
}

// Who may write by the ACL in attribute `name` of `entry`; `handled` false
// when it has none, and the mode then says.
std::optional<PathFault> judge_acl(const std::string& entry, const struct stat& st, const char* name,
                                   const PathLookups& lookups, bool& handled) {
    using Kind = PathFault::Kind;
    handled = false;
    std::string value;
    const int err = lookups.xattr ? lookups.xattr(entry, name, value) : ENODATA;
    if (err == ENODATA || err == EOPNOTSUPP || err == ENOTSUP) return std::nullopt;
    if (err != 0) return PathFault{entry, Kind::Uninspectable, static_cast<unsigned long>(err)};
    const auto acl = parse_acl(value);
    if (!acl) return PathFault{entry, Kind::Uninspectable, EINVAL};
    handled = true;
    // The mask bounds what named users and every group may do; it is no
    // group itself.
    unsigned mask = 7;
    for (const AclEntry& e : *acl)
        if (e.tag == AclEntry::Mask) mask = e.perm;
    for (const AclEntry& e : *acl) {
        const bool writes = (e.perm & 2) != 0, masked_writes = (e.perm & mask & 2) != 0;
        switch (e.tag) {
        case AclEntry::User:
            if (masked_writes && !trusted_uid(lookups, e.id)) return PathFault{entry, Kind::UserWritable, e.id};
            break;
        case AclEntry::GroupObj:
            if (masked_writes && !lookups.group_is_private(st.st_gid))
                return group_fault(entry, st.st_gid, lookups);
            break;
        case AclEntry::Group:
            if (masked_writes && !lookups.group_is_private(e.id)) return group_fault(entry, e.id, lookups);
            break;
        case AclEntry::Other:
            if (writes) return PathFault{entry, Kind::OthersWritable, 0};
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

// One entry, already looked at into `st`: whether only the operator can
// change it, or what is written in it when it is a folder.
std::optional<PathFault> judge_entry(const std::string& entry, const struct stat& st, const PathLookups& lookups) {
    using Kind = PathFault::Kind;
    if (!trusted_uid(lookups, st.st_uid)) return PathFault{entry, Kind::Owner, st.st_uid};
    // Writing to a device or a socket changes nothing that is read back
    // from the tree; a FIFO's writer feeds whoever reads it, as a file's does.
    if (S_ISLNK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
        return std::nullopt;
    if ((st.st_mode & S_IWOTH) != 0) return PathFault{entry, Kind::OthersWritable, 0};
    bool by_acl = false;
    // With an access ACL the group bits are its mask, which bounds every
    // entry but the owner and others: without group write none may write.
    if ((st.st_mode & S_IWGRP) != 0) {
        if (auto fault = judge_acl(entry, st, kAccessAcl, lookups, by_acl)) return fault;
        if (!by_acl && !lookups.group_is_private(st.st_gid)) return group_fault(entry, st.st_gid, lookups);
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    auto fault = judge_acl(entry, st, kDefaultAcl, lookups, by_acl);
    if (fault && fault->kind != Kind::Uninspectable) fault->by_default_acl = true;
    return fault;
}

// Folders already judged fit to pass through, by path: a tree's links lead
// over the same ones again and again.
using Passable = std::unordered_set<std::string>;
// What a tree's walk has just looked at in the folder it is in: a link there
// mostly leads beside itself, and is itself looked at once.
using Looked = std::unordered_map<std::string, struct stat>;

// judge_chain's walk; on success `resolved` is where `path` leads and `st`
// that entry's. With `looked`, `path` is a link of a tree, which may lead to
// no entry, a missing name or a loop: then `resolved` is the missing name or
// the link where the walk gave up, and `st` all zero.
std::optional<PathFault> walk_chain(const std::string& path, const PathLookups& lookups, std::string& resolved,
                                    struct stat& st, Passable& passable, const Looked* looked = nullptr) {
    using Kind = PathFault::Kind;
    std::string last;  // the entry `st` holds
    // 0 with the entry in `st`, else the errno.
    const auto look = [&](const std::string& entry) -> int {
        if (entry == last) return 0;
        const auto known = looked ? looked->find(entry) : Looked::const_iterator{};
        if (looked && known != looked->end()) {
            st = known->second;
        } else if (const int err = lookups.lstat(entry, st)) {
            last.clear();
            return err;
        }
        last = entry;
        return 0;
    };
    const auto judge = [&](const std::string& entry) -> std::optional<PathFault> {
        if (const int err = look(entry)) return PathFault{entry, Kind::Uninspectable, static_cast<unsigned long>(err)};
        return judge_entry(entry, st, lookups);
    };

    std::deque<std::string> todo;
    push_components(todo, path);
    std::string done;  // the entries followed so far; empty for `/`
    int links = 0;
    if (passable.count("/") == 0) {
        if (auto fault = judge("/")) return fault;
        passable.insert("/");
    }
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            done.erase(std::min(done.size(), done.rfind('/')));
            continue;
        }
        std::string entry = done + "/" + name;
        if (passable.count(entry) != 0) {
            done = std::move(entry);
            continue;
        }
        if (const int err = look(entry)) {
            // Every folder on the way so far passed: only a trusted user
            // can make the missing name.
            if (looked != nullptr && (err == ENOENT || err == ENOTDIR)) {
                resolved = std::move(entry);
                st = {};
                return std::nullopt;
            }
            return PathFault{entry, Kind::Uninspectable, static_cast<unsigned long>(err)};
        }
        if (auto fault = judge_entry(entry, st, lookups)) return fault;
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) passable.insert(entry);
            done = std::move(entry);
            continue;
        }
        std::string target;
        if (++links > kMaxLinks) {
            // A loop leads to no entry either: every entry on the way round
            // passed, so only a trusted user can change where it goes.
            if (looked != nullptr) {
                resolved = std::move(entry);
                st = {};
                return std::nullopt;
            }
            return PathFault{entry, Kind::Uninspectable, ELOOP};
        }
        if (const int err = lookups.readlink(entry, target))
            return PathFault{entry, Kind::Uninspectable, static_cast<unsigned long>(err)};
        if (!target.empty() && target.front() == '/') done.clear();
        push_components(todo, target);
    }
    // Where the path leads was judged on the way, or before as passable.
    resolved = done.empty() ? "/" : done;
    if (const int err = look(resolved)) return PathFault{resolved, Kind::Uninspectable, static_cast<unsigned long>(err)};
    return std::nullopt;
}

}  // namespace

std::vector<uid_t> operator_uids() {
    const uid_t me = ::geteuid();
    std::vector<uid_t> uids{me};
    if (me != 0) {
        uids.push_back(0);
    } else if (auto user = sudo_uid()) {
        uids.push_back(*user);
    }
    return uids;
}

bool is_operators_uid(uid_t uid) {
    const auto uids = operator_uids();
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

PathLookups system_lookups() {
    PathLookups lookups;
    // A tree is looked at a folder at a time: its entries by name from the
    // folder kept open, rather than each from `/` again.
    struct OpenFolder {
        std::string path;
        int fd = -1;
        ~OpenFolder() {
            if (fd >= 0) ::close(fd);
        }
    };
    lookups.lstat = [folder = std::make_shared<OpenFolder>()](const std::string& path, struct stat& st) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
            return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
        const std::string_view dir(path.data(), slash);
        if (folder->fd < 0 || folder->path != dir) {
            if (folder->fd >= 0) ::close(folder->fd);
            folder->path = dir;
            folder->fd = ::open(folder->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder->fd < 0) return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
        }
        return ::fstatat(folder->fd, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    };
    lookups.readlink = [](const std::string& path, std::string& target) {
        target.resize(256);
        for (;;) {
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return errno;
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                return 0;
            }
            target.resize(target.size() * 2);
        }
    };
    lookups.list = list_folder;
    lookups.xattr = [](const std::string& path, const char* name, std::string& value) {
        // An ACL of a few dozen entries fits; a larger one is asked its size.
        value.resize(256);
        for (;;) {
            const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
            if (n >= 0) {
                value.resize(static_cast<std::size_t>(n));
                return 0;
            }
            if (errno != ERANGE) return errno;
            const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
            if (size < 0) return errno;
            value.resize(static_cast<std::size_t>(size) + 1);
        }
    };
    lookups.trusted = operator_uids();
    // One judge for both, deciding each group once.
    const auto judge = group_judge(lookups.trusted);
    lookups.group_is_private = [judge](gid_t gid) { return !judge(gid); };
    lookups.group_shared_reason = [judge](gid_t gid) { return judge(gid).value_or(""); };
    return lookups;
}

std::optional<PathFault> judge_chain(const std::filesystem::path& path, const PathLookups& lookups) {
    std::string resolved;
    struct stat st {};
    Passable passable;
    return walk_chain(path.string(), lookups, resolved, st, passable);
}

std::optional<PathFault> judge_tree(const std::filesystem::path& top, const PathLookups& lookups) {
    using Kind = PathFault::Kind;
    std::string resolved;
    struct stat st {};
    Passable passable;
    if (auto fault = walk_chain(top.string(), lookups, resolved, st, passable)) return fault;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    // A bind mount or a link can bring a folder back in below itself.
    std::set<std::pair<dev_t, ino_t>> seen = {{st.st_dev, st.st_ino}};
    passable.insert(resolved);
    const std::string tree = resolved == "/" ? std::string() : resolved;
    // Each folder to walk with the link that led to it from outside the
    // tree, named in a fault found there. Depth first, by hand: a deep tree
    // costs memory, not stack.
    std::vector<std::pair<std::string, std::string>> folders = {{tree, {}}};
    std::vector<std::string> names;
    Looked looked;
    const auto reached = [](PathFault fault, const std::string& link) {
        if (fault.link.empty()) fault.link = link;
        return fault;
    };
    while (!folders.empty()) {
        const auto [folder, via] = std::move(folders.back());
        folders.pop_back();
        const std::string shown = folder.empty() ? "/" : folder;
        if (const int err = lookups.list(shown, names))
            return reached(PathFault{shown, Kind::Uninspectable, static_cast<unsigned long>(err)}, via);
        // Always the same fault first, whatever order the folder keeps.
        std::sort(names.begin(), names.end());
        looked.clear();
        for (const std::string& name : names) {
            std::string entry = folder + "/" + name;
            if (const int err = lookups.lstat(entry, st))
                return reached(PathFault{entry, Kind::Uninspectable, static_cast<unsigned long>(err)}, via);
            if (auto fault = judge_entry(entry, st, lookups)) return reached(*fault, via);
            looked.emplace(entry, st);
            std::string led_by = via;
            if (S_ISLNK(st.st_mode)) {
                std::string leads_to;
                if (auto fault = walk_chain(entry, lookups, leads_to, st, passable, &looked))
                    return reached(*fault, entry);
                const bool inside = leads_to.compare(0, tree.size(), tree) == 0 &&
                                    (leads_to.size() == tree.size() || leads_to[tree.size()] == '/');
                led_by = inside ? std::string() : std::move(entry);
                entry = leads_to == "/" ? std::string() : std::move(leads_to);
            }
            if (S_ISDIR(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second) {
                passable.insert(entry.empty() ? "/" : entry);
                folders.emplace_back(std::move(entry), std::move(led_by));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::vector<AclEntry>> parse_acl(std::string_view bytes) {
    const auto number = [&bytes](std::size_t at, std::size_t width) {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < width; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return n;
    };
    constexpr std::uint32_t kVersion = 2;
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || number(0, 4) != kVersion) return std::nullopt;
    std::vector<AclEntry> entries;
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        AclEntry e;
        e.tag = static_cast<std::uint16_t>(number(at, 2));
        e.perm = static_cast<std::uint16_t>(number(at + 2, 2));
        e.id = number(at + 4, 4);
        switch (e.tag) {
        case AclEntry::UserObj:
        case AclEntry::User:
        case AclEntry::GroupObj:
        case AclEntry::Group:
        case AclEntry::Mask:
        case AclEntry::Other:
            break;
        default:
            return std::nullopt;
        }
        if ((e.perm & ~7u) != 0) return std::nullopt;
        entries.push_back(e);
    }
    return entries;
}

std::optional<std::filesystem::path> user_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        std::filesystem::path p(xdg);
        if (p.is_absolute()) return p;
    }
    auto home = home_dir();
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / ".config";
}

bool planted_by_another_user(const std::filesystem::path& file) {
    return owned_by_another_user(file.parent_path()) || owned_by_another_user(file);
}

bool lies_within(const std::filesystem::path& dir, const std::filesystem::path& path) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (p == path.end() || *d != *p) return false;
    }
    return true;
}

}  // namespace cli::sys
