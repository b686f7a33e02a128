// Who may hold a group: the user and group databases, read whole through
// the name service, to tell a user's private group from a shared one.
#pragma once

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

// Every user and group the name service knows. `complete` only when each
// source it is configured with for both databases lists all of its entries:
// one that answers look-ups by name alone (a directory service) could hold a
// user no listing shows.
struct AccountSnapshot {
    bool complete = false;
    std::vector<UserRecord> users;
    std::vector<GroupRecord> groups;
};

// Whether every source the name service switch text lists for `database`
// ("passwd", "group") can list its entries whole. No line for it means
// the system's files alone.
bool listable_sources(std::string_view nsswitch, std::string_view database);

// This machine's, read once a process; incomplete when the switch's
// configuration cannot be read.
const AccountSnapshot& account_snapshot();

// Whether only `trusted` users can hold group `gid`: the group is known, and
// each user whose primary group it is or whom one of its entries lists is
// trusted (a listed name no user has counts against it). A group that
// cannot be judged, because it is unknown or the snapshot is incomplete, is
// not private.
bool group_private_to(gid_t gid, const std::vector<uid_t>& trusted, const AccountSnapshot& accounts);

}  // namespace cli::sys
