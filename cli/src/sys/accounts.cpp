#include "sys/accounts.hpp"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <tuple>
#include <unordered_map>

#include "sys/read_file.hpp"
#include "sys/shared_library.hpp"
#include "sys/text.hpp"

namespace cli::sys {

namespace {

using Loads = std::function<bool(const std::string& soname)>;

// The name service's own sources that read local files or list what they
// serve; anything else (a directory service, a winbind domain) may answer
// for users no listing shows.
bool listable(std::string_view source) {
    for (std::string_view known : {"files", "compat", "systemd", "altfiles", "usrfiles", "extrausers"})
        if (source == known) return true;
    return false;
}

// The databases the C library knows: a line it cannot read for one of them
// makes it reject the whole file, a line for any other is passed over.
bool known_database(std::string_view name) {
    for (std::string_view known : {"aliases", "ethers", "group", "group_compat", "gshadow", "hosts", "initgroups",
                                   "netgroup", "networks", "passwd", "passwd_compat", "protocols", "publickey", "rpc",
                                   "services", "shadow", "shadow_compat"})
        if (name == known) return true;
    return false;
}

// A gap that no source of the switch makes.
std::string unknown_because(const std::string& why) { return "who is in it is unknown: " + why; }

// White space as the C library's reading of the file counts it.
bool c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool c_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view skip_space(std::string_view text) {
    while (!text.empty() && c_space(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view take_word(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && c_alpha(text[n])) ++n;
    const std::string_view word = text.substr(0, n);
    text.remove_prefix(n);
    return word;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    const std::string lower = ascii_lower(word);
    return std::find(names.begin(), names.end(), lower) != names.end();
}

// An action item between brackets, "[" already taken: `!`? STATUS `=` ACTION,
// one or more, up to "]".
bool take_actions(std::string_view& text) {
    bool any = false;
    for (;;) {
        text = skip_space(text);
        if (!text.empty() && text.front() == ']') {
            text.remove_prefix(1);
            return any;
        }
        if (!text.empty() && text.front() == '!') text.remove_prefix(1);
        if (!one_of(take_word(text), {"success", "notfound", "unavail", "tryagain"})) return false;
        text = skip_space(text);
        if (text.empty() || text.front() != '=') return false;
        text = skip_space(text.substr(1));
        if (!one_of(take_word(text), {"return", "continue", "merge"})) return false;
        if (!text.empty() && !c_space(text.front()) && text.front() != ']') return false;
        any = true;
    }
}

// The sources of a database's line, after its name and colon; none when the
// C library would not take the line.
std::optional<std::vector<std::string>> parse_sources(std::string_view text) {
    std::vector<std::string> sources;
    for (;;) {
        text = skip_space(text);
        // A bracket where a source's name would start ends the line: the C
        // library reads no further, and rejects nothing.
        if (text.empty() || text.front() == '[') return sources;
        std::size_t n = 0;
        while (n < text.size() && !c_space(text[n]) && text[n] != '[') ++n;
        sources.emplace_back(text.substr(0, n));
        text = skip_space(text.substr(n));
        // The source's actions, one bracket of them.
        if (!text.empty() && text.front() == '[') {
            text.remove_prefix(1);
            if (!take_actions(text)) return std::nullopt;
        }
    }
}

// The switch as the C library reads it: no comment syntax (a line that
// starts with `#` names no database it knows), the colons optional, a
// database's last line the one that counts. The number of the line that
// makes it reject the whole file, when one does.
struct Switch {
    std::map<std::string, std::vector<std::string>, std::less<>> sources;
    std::size_t rejected_line = 0;
};

Switch read_switch(std::string_view text) {
    Switch read;
    std::size_t pos = 0, number = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        line = skip_space(line.substr(0, line.find('\0')));
        std::size_t n = 0;
        while (n < line.size() && !c_space(line[n]) && line[n] != ':') ++n;
        const std::string_view name = line.substr(0, n);
        if (name.empty() || !known_database(name)) continue;
        line.remove_prefix(n);
        while (!line.empty() && (c_space(line.front()) || line.front() == ':')) line.remove_prefix(1);
        auto sources = parse_sources(line);
        if (!sources) {
            read.rejected_line = number;
            return read;
        }
        read.sources[std::string(name)] = std::move(*sources);
    }
    return read;
}

// Whether the C library may ask `source` for a user or a group: `files` is
// its own, and so is `dns`, which answers for hosts alone; any other is the
// module `libnss_<source>.so.2`, passed over when it does not load. A name
// holding `/` would be looked for from the working folder: taken as there,
// not tried.
bool may_answer(const std::string& source, const Loads& loads) {
    if (source == "files") return true;
    if (source == "dns") return false;
    return source.find('/') != std::string::npos || loads("libnss_" + source + ".so.2");
}

// Why the listing may miss someone that the sources `database` names may
// hold; empty when it cannot. No line for it means the system's files
// alone. Compat is the files of `file_database` but for their `+` lines,
// which it fills from the sources of that database's compat line.
std::string database_gap(const Switch& config, const std::string& database, const std::string& file_database,
                         bool plus_lines, const Loads& loads) {
    const auto line = config.sources.find(database);
    if (line == config.sources.end()) return "";
    if (line->second.empty()) return unknown_because("/etc/nsswitch.conf names no source for `" + database + "`");
    const auto cannot_list = [&loads](const std::string& source) {
        return may_answer(source, loads) ? "`" + source + "` in /etc/nsswitch.conf cannot list who is in it" : "";
    };
    for (const std::string& source : line->second) {
        if (!listable(source)) {
            if (std::string gap = cannot_list(source); !gap.empty()) return gap;
            continue;
        }
        if (source != "compat" || !plus_lines || !may_answer(source, loads)) continue;
        const auto compat = config.sources.find(file_database + "_compat");
        if (compat == config.sources.end()) {
            if (!may_answer("nis", loads)) continue;
            return "`nis`, which compat asks for the `+` lines of /etc/" + file_database + ", cannot list who is in it";
        }
        for (const std::string& inner : compat->second)
            if (!listable(inner) || inner == "compat")
                if (std::string gap = cannot_list(inner); !gap.empty()) return gap;
    }
    return "";
}

// Reads a database whole through `step(record, buffer, size, result)`,
// handing each entry to `keep`. Empty when it ended as a listing ends,
// else why it did not.
template <typename Record, typename Step, typename Keep>
std::string read_database(const char* what, std::vector<char>& buffer, Step step, Keep keep) {
    Record record{};
    Record* result = nullptr;
    for (;;) {
        const int err = step(&record, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < kMaxFileBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == 0 && result != nullptr) {
            keep(record);
            continue;
        }
        if (err == ENOENT || (err == 0 && result == nullptr)) return "";
        if (err == ERANGE) return unknown_because(std::string("an entry of the ") + what + " is over 16 MiB");
        return unknown_because(std::string("the ") + what + " could not be read whole: " + errno_text(err));
    }
}

// Whether a file of the user or group database has a line starting with
// `+`; an error text when it cannot be read.
std::optional<std::string> has_plus_line(const char* path, bool& found) {
    std::string text;
    if (auto err = read_whole_file(path, text)) return std::string(path) + " cannot be read: " + *err;
    found = !text.empty() && (text.front() == '+' || text.find("\n+") != std::string::npos);
    return std::nullopt;
}

AccountSnapshot read_snapshot() {
    AccountSnapshot accounts;
    // Without the file the name service reads the files alone.
    std::string config;
    bool exists = false;
    std::optional<std::string> err = check_exists("/etc/nsswitch.conf", exists);
    if (!err && exists) err = read_whole_file("/etc/nsswitch.conf", config);
    if (err) {
        accounts.gap = unknown_because("/etc/nsswitch.conf cannot be read: " + *err);
        return accounts;
    }
    // Only compat reads `+` lines, and its name is in the text where it is
    // a source.
    PlusLines plus;
    if (config.find("compat") != std::string::npos) {
        for (auto [path, found] : {std::pair{"/etc/passwd", &plus.passwd}, std::pair{"/etc/group", &plus.group}})
            if (auto failed = has_plus_line(path, *found)) {
                accounts.gap = unknown_because(*failed);
                return accounts;
            }
    }
    accounts.gap = listing_gap(config, plus, SharedLibrary::loads);
    if (!accounts.gap.empty()) return accounts;

    std::vector<char> buffer(16384);
    ::setpwent();
    accounts.gap = read_database<passwd>("user database", buffer, ::getpwent_r, [&](const passwd& user) {
        accounts.users.push_back({user.pw_name ? user.pw_name : "", user.pw_uid, user.pw_gid});
    });
    ::endpwent();
    if (!accounts.gap.empty()) return accounts;
    ::setgrent();
    accounts.gap = read_database<group>("group database", buffer, ::getgrent_r, [&](const group& entry) {
        GroupRecord record{entry.gr_gid, {}};
        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
            record.members.emplace_back(*member);
        accounts.groups.push_back(std::move(record));
    });
    ::endgrent();
    return accounts;
}

}  // namespace

std::string listing_gap(std::string_view nsswitch, PlusLines plus_lines, const Loads& loads) {
    const Switch config = read_switch(nsswitch);
    if (config.rejected_line != 0)
        return unknown_because("the name service rejects line " + std::to_string(config.rejected_line) +
                               " of /etc/nsswitch.conf");
    // Who is in a group is asked of `initgroups` when it has a line, else of
    // `group`.
    for (const auto& [database, file, plus] : {std::tuple{"passwd", "passwd", plus_lines.passwd},
                                               std::tuple{"group", "group", plus_lines.group},
                                               std::tuple{"initgroups", "group", plus_lines.group}})
        if (std::string gap = database_gap(config, database, file, plus, loads); !gap.empty()) return gap;
    return "";
}

const AccountSnapshot& account_snapshot() {
    static const AccountSnapshot accounts = read_snapshot();
    return accounts;
}

std::optional<std::string> group_shared_reason(gid_t gid, const std::vector<uid_t>& trusted,
                                               const AccountSnapshot& accounts) {
    const std::string shared = "which is not yours alone";
    const auto is_trusted = [&](uid_t uid) { return std::find(trusted.begin(), trusted.end(), uid) != trusted.end(); };
    for (const UserRecord& user : accounts.users)
        if (user.gid == gid && !is_trusted(user.uid)) return shared;
    // Whether each user of a name is trusted, by name: made at the first
    // member, so that members cost one pass over the users.
    std::unordered_map<std::string_view, bool> ours_by_name;
    bool known = false;
    for (const GroupRecord& group : accounts.groups) {
        if (group.gid != gid) continue;
        known = true;
        if (!group.members.empty() && ours_by_name.empty())
            for (const UserRecord& user : accounts.users) {
                const auto [name, added] = ours_by_name.emplace(user.name, true);
                name->second = name->second && is_trusted(user.uid);
            }
        for (const std::string& member : group.members) {
            const auto name = ours_by_name.find(member);
            if (name == ours_by_name.end() || !name->second) return shared;
        }
    }
    // What the listing shows holds even when it may not show all.
    if (!accounts.gap.empty()) return "and " + accounts.gap;
    if (!known) return "which the group database does not list";
    return std::nullopt;
}

bool group_private_to(gid_t gid, const std::vector<uid_t>& trusted, const AccountSnapshot& accounts) {
    return !group_shared_reason(gid, trusted, accounts);
}

std::function<std::optional<std::string>(gid_t)> group_judge(std::vector<uid_t> trusted,
                                                              std::function<const AccountSnapshot&()> accounts) {
    auto decided = std::make_shared<std::unordered_map<gid_t, std::optional<std::string>>>();
    return [trusted = std::move(trusted), accounts = std::move(accounts), decided](gid_t gid) {
        auto known = decided->find(gid);
        if (known == decided->end())
            known = decided->emplace(gid, group_shared_reason(gid, trusted, accounts())).first;
        return known->second;
    };
}

}  // namespace cli::sys
