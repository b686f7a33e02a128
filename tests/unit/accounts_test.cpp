#include "sys/accounts.hpp"

#include <gtest/gtest.h>

using cli::sys::AccountSnapshot;

// Only a database every source of which lists its entries whole can tell
// that no one else has a group.
TEST(Accounts, SourcesThatListEveryEntry) {
    struct Case {
        const char* text;
        bool passwd;
        bool group;
    };
    const Case cases[] = {
        {"passwd:         files systemd\ngroup:          files systemd\n", true, true},
        {"passwd: files sss\ngroup: files sss\n", false, false},
        {"passwd: compat\ngroup: files [SUCCESS=merge] systemd\n", true, true},
        {"passwd: files [NOTFOUND=return] ldap\ngroup: files\n", false, true},
        {"passwd: files [ NOTFOUND = return ] winbind\n", false, true},
        {"# passwd: ldap\npasswd: files # ldap later\n", true, true},
        {"", true, true},
        {"hosts: files dns\nnetgroup: nis\n", true, true},
        {"passwd:\n", false, true},
        {"passwdx: ldap\ngroup: extrausers files\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::sys::listable_sources(c.text, "passwd"), c.passwd);
        EXPECT_EQ(cli::sys::listable_sources(c.text, "group"), c.group);
    }
}

// A group is private when each user who may hold it is trusted.
TEST(Accounts, APrivateGroupHasNoUserButTrustedOnes) {
    const AccountSnapshot base{true,
                               {{"root", 0, 0}, {"me", 1000, 1000}, {"other", 1001, 100}, {"nobody", 65534, 65534}},
                               {{0, {}}, {100, {}}, {1000, {}}, {65534, {}}}};
    struct Case {
        const char* name;
        void (*change)(AccountSnapshot&);
        gid_t gid;
        std::vector<uid_t> trusted;
        bool is_private;
    };
    const Case cases[] = {
        {"our own group", [](AccountSnapshot&) {}, 1000, {1000, 0}, true},
        {"root's group, for root", [](AccountSnapshot&) {}, 0, {0}, true},
        {"another user's primary group too",
         [](AccountSnapshot& a) { a.users.push_back({"guest", 1002, 1000}); }, 1000, {1000, 0}, false},
        {"another user listed", [](AccountSnapshot& a) { a.groups[2].members = {"me", "other"}; }, 1000, {1000, 0},
         false},
        {"only we are listed", [](AccountSnapshot& a) { a.groups[2].members = {"me"}; }, 1000, {1000, 0}, true},
        {"a listed name no user has", [](AccountSnapshot& a) { a.groups[2].members = {"ghost"}; }, 1000, {1000, 0},
         false},
        {"a second entry for the group lists another user",
         [](AccountSnapshot& a) { a.groups.push_back({1000, {"other"}}); }, 1000, {1000, 0}, false},
        {"a name two users share, one of them not trusted",
         [](AccountSnapshot& a) {
             a.users.push_back({"me", 1003, 1003});
             a.groups[2].members = {"me"};
         },
         1000, {1000, 0}, false},
        {"a shared group", [](AccountSnapshot&) {}, 100, {1000, 0}, false},
        {"an unknown group", [](AccountSnapshot&) {}, 4242, {1000, 0}, false},
        {"a database that may not list everyone", [](AccountSnapshot& a) { a.complete = false; }, 1000, {1000, 0},
         false},
        {"root under sudo: the invoking user's group", [](AccountSnapshot&) {}, 1000, {0, 1000}, true},
        {"root under sudo: nobody's group, which only nobody holds", [](AccountSnapshot&) {}, 65534, {0, 1000}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSnapshot accounts = base;
        c.change(accounts);
        EXPECT_EQ(cli::sys::group_private_to(c.gid, c.trusted, accounts), c.is_private);
    }
}
