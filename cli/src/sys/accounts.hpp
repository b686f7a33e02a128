// Who may hold a group: the user and group databases, read whole through
// the name service, to tell a user's private group from a shared one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cli::sys {

struct UserRecord {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // the primary group
};

struct GroupRecord {
    gid_t gid = 0;
    std::vector<std::string> members;  // by user name
};

// Every user and group the name service knows, when `gap` is empty. Else
// the listing may miss a user or a membership, and `gap` says why in words
// that follow "who is in a group" ... ", and ": "`sss` in /etc/nsswitch.conf
// cannot list who is in it". A source that answers look-ups by name alone
// (a directory service) could hold a user no listing shows; so could an
// entry a read could not take whole.
struct AccountSnapshot {
    std::string gap;
    std::vector<UserRecord> users;
    std::vector<GroupRecord> groups;
};

// Why the name service, configured by the switch text `nsswitch` as the C
// library reads it, may know a user or a group membership that listing the
// user and group databases would not show; empty when the listing shows all.
// `plus_lines` tells whether /etc/passwd and /etc/group hold `+` lines,
// which compat fills from the sources of `passwd_compat` and `group_compat`.
// `loads(soname)` tells whether a source's module, `libnss_<source>.so.2`,
// loads: the C library passes over one that does not.
struct PlusLines {
    bool passwd = false;
    bool group = false;
};
std::string listing_gap(std::string_view nsswitch, PlusLines plus_lines,
                        const std::function<bool(const std::string& soname)>& loads);

// This machine's, read once a process.
const AccountSnapshot& account_snapshot();

// Why users other than `trusted` may hold group `gid`, in words that follow
// "writable by group N, ": "which is not yours alone" when another user has
// it as primary group or one of its entries lists a name that is not a
// trusted user's, as far as the snapshot shows; else "and " the snapshot's
// gap; else "which the group database does not list". None when only
// trusted users can hold it.
std::optional<std::string> group_shared_reason(gid_t gid, const std::vector<uid_t>& trusted,
                                               const AccountSnapshot& accounts);

// Whether only `trusted` users can hold group `gid`.
bool group_private_to(gid_t gid, const std::vector<uid_t>& trusted, const AccountSnapshot& accounts);

// group_shared_reason for `trusted`, decided once a group and kept: judging
// a tree then costs as much as its entries, however long the databases.
// `accounts` is asked for the snapshot once a decision. Not for two threads
// at once.
std::function<std::optional<std::string>(gid_t)> group_judge(
    std::vector<uid_t> trusted, std::function<const AccountSnapshot&()> accounts = account_snapshot);

}  // namespace cli::sys
