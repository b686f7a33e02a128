#include "sys/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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
    std::string entry = "`";
    entry += fault.entry.native();
    entry += '`';
    switch (fault.kind) {
    case PathFault::Kind::Owner:
        return entry + " belongs to uid " + std::to_string(fault.number);
    case PathFault::Kind::GroupWritable:
        return entry + " is writable by group " + std::to_string(fault.number) + ", " +
               (fault.reason.empty() ? "which is not yours alone" : fault.reason);
    case PathFault::Kind::OthersWritable:
        return entry + " is writable by others";
    case PathFault::Kind::Uninspectable:
        break;
    }
    return entry + " cannot be inspected: " + errno_text(static_cast<int>(fault.number));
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

}  // namespace

PathLookups system_lookups() {
    PathLookups lookups;
    lookups.lstat = [](const std::string& path, struct stat& st) {
        return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
    };
    lookups.readlink = [](const std::string& path, std::string& target) {
        std::error_code ec;
        target = std::filesystem::read_symlink(path, ec).string();
        return ec.value();
    };
    const uid_t me = ::geteuid();
    lookups.trusted = {me};
    if (me != 0) {
        lookups.trusted.push_back(0);
    } else if (auto user = sudo_uid()) {
        lookups.trusted.push_back(*user);
    }
    lookups.group_is_private = [trusted = lookups.trusted](gid_t gid) {
        return group_private_to(gid, trusted, account_snapshot());
    };
    lookups.group_shared_reason = [trusted = lookups.trusted](gid_t gid) {
        return group_shared_reason(gid, trusted, account_snapshot()).value_or("");
    };
    return lookups;
}

std::optional<PathFault> judge_chain(const std::filesystem::path& path, const PathLookups& lookups) {
    using Kind = PathFault::Kind;
    struct stat st {};
    const auto judge = [&](const std::string& entry, bool sticky_will_do) -> std::optional<PathFault> {
        if (const int err = lookups.lstat(entry, st))
            return PathFault{entry, Kind::Uninspectable, static_cast<unsigned long>(err)};
        if (std::find(lookups.trusted.begin(), lookups.trusted.end(), st.st_uid) == lookups.trusted.end())
            return PathFault{entry, Kind::Owner, st.st_uid};
        if (S_ISLNK(st.st_mode)) return std::nullopt;
        if (sticky_will_do && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
        if ((st.st_mode & S_IWOTH) != 0) return PathFault{entry, Kind::OthersWritable, 0};
        if ((st.st_mode & S_IWGRP) != 0 && !lookups.group_is_private(st.st_gid))
            return PathFault{entry, Kind::GroupWritable, st.st_gid,
                             lookups.group_shared_reason ? lookups.group_shared_reason(st.st_gid) : ""};
        return std::nullopt;
    };

    std::deque<std::string> todo;
    push_components(todo, path.string());
    std::string done;  // the entries followed so far; empty for `/`
    int links = 0;
    if (auto fault = judge("/", true)) return fault;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            done.erase(std::min(done.size(), done.rfind('/')));
            continue;
        }
        const std::string entry = done + "/" + name;
        if (auto fault = judge(entry, true)) return fault;
        if (!S_ISLNK(st.st_mode)) {
            done = entry;
            continue;
        }
        std::string target;
        if (++links > kMaxLinks) return PathFault{entry, Kind::Uninspectable, ELOOP};
        if (const int err = lookups.readlink(entry, target))
            return PathFault{entry, Kind::Uninspectable, static_cast<unsigned long>(err)};
        if (!target.empty() && target.front() == '/') done.clear();
        push_components(todo, target);
    }
    // Where the path leads is judged once more as the last entry: a sticky
    // folder there would let others add what we look for in it.
    return judge(done.empty() ? "/" : done, false);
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
