#include "sys/accounts.hpp"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>

#include "sys/read_file.hpp"
#include "sys/text.hpp"

namespace cli::sys {

namespace {

// The name service's own sources that read local files or list what they
// serve; anything else (a directory service, a winbind domain) may answer
// for users no listing shows.
bool listable(std::string_view source) {
    for (std::string_view known : {"files", "compat", "systemd", "altfiles", "usrfiles", "extrausers"})
        if (source == known) return true;
    return false;
}

// Calls `step(buffer, size, result)` until it is past ERANGE.
template <typename Record, typename Step>
bool next_entry(std::vector<char>& buffer, Record& record, Record*& result, Step step) {
    for (;;) {
        const int err = step(&record, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return err == 0 && result != nullptr;
    }
}

AccountSnapshot read_snapshot() {
    AccountSnapshot accounts;
    // Without the file the name service reads the files alone.
    std::string config;
    bool exists = false;
    if (check_exists("/etc/nsswitch.conf", exists) || (exists && read_whole_file("/etc/nsswitch.conf", config)))
        return accounts;
    accounts.complete = listable_sources(config, "passwd") && listable_sources(config, "group");
    if (!accounts.complete) return accounts;

    std::vector<char> buffer(16384);
    ::setpwent();
    passwd user{};
    passwd* user_result = nullptr;
    while (next_entry(buffer, user, user_result, ::getpwent_r))
        accounts.users.push_back({user.pw_name ? user.pw_name : "", user.pw_uid, user.pw_gid});
    ::endpwent();
    ::setgrent();
    group entry{};
    group* group_result = nullptr;
    while (next_entry(buffer, entry, group_result, ::getgrent_r)) {
        GroupRecord record{entry.gr_gid, {}};
        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
            record.members.emplace_back(*member);
        accounts.groups.push_back(std::move(record));
    }
    ::endgrent();
    return accounts;
}

}  // namespace

bool listable_sources(std::string_view nsswitch, std::string_view database) {
    std::size_t pos = 0;
    while (pos < nsswitch.size()) {
        std::size_t end = nsswitch.find('\n', pos);
        if (end == std::string_view::npos) end = nsswitch.size();
        std::string_view line = nsswitch.substr(pos, end - pos);
        pos = end + 1;
        line = line.substr(0, line.find('#'));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != database) continue;
        // Sources, with the actions between brackets left out.
        std::string_view rest = line.substr(colon + 1);
        std::string sources;
        int depth = 0;
        for (char c : rest) {
            if (c == '[') ++depth;
            if (depth == 0) sources += c;
            if (c == ']' && depth > 0) --depth;
        }
        const std::vector<std::string> names = split_white_space(sources);
        return !names.empty() &&
               std::all_of(names.begin(), names.end(), [](const std::string& n) { return listable(n); });
    }
    return true;
}

const AccountSnapshot& account_snapshot() {
    static const AccountSnapshot accounts = read_snapshot();
    return accounts;
}

bool group_private_to(gid_t gid, const std::vector<uid_t>& trusted, const AccountSnapshot& accounts) {
    if (!accounts.complete) return false;
    const auto is_trusted = [&](uid_t uid) { return std::find(trusted.begin(), trusted.end(), uid) != trusted.end(); };
    for (const UserRecord& user : accounts.users)
        if (user.gid == gid && !is_trusted(user.uid)) return false;
    bool known = false;
    for (const GroupRecord& group : accounts.groups) {
        if (group.gid != gid) continue;
        known = true;
        for (const std::string& member : group.members) {
            bool ours = false, named = false;
            for (const UserRecord& user : accounts.users) {
                if (user.name != member) continue;
                named = true;
                ours = is_trusted(user.uid);
                if (!ours) break;
            }
            if (!named || !ours) return false;
        }
    }
    return known;
}

}  // namespace cli::sys
