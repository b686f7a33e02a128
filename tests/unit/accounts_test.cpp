#include "sys/accounts.hpp"

#include <gtest/gtest.h>

using cli::sys::AccountSnapshot;
using cli::sys::PlusLines;

// Only a configuration every consulted source of which lists its entries
// whole can tell that no one else has a group; it is read as the C library
// reads it, a source whose module does not load passed over, and what makes
// it fall short is named.
TEST(Accounts, SourcesThatListEveryEntry) {
    const std::string sss = "`sss` in /etc/nsswitch.conf cannot list who is in it";
    const std::string rejected = "who is in it is unknown: the name service rejects line ";
    struct Case {
        const char* text;
        PlusLines plus;
        std::string gap;
        std::vector<std::string> missing = {};  // sources whose module does not load
    };
    const Case cases[] = {
        {"passwd:         files systemd\ngroup:          files systemd\n", {}, ""},
        {"passwd: files sss\ngroup: files sss\n", {}, sss},
        {"passwd: files\ngroup: files sss\n", {}, sss},
        {"passwd: compat\ngroup: files [SUCCESS=merge] systemd\n", {}, ""},
        {"passwd: files [NOTFOUND=return] ldap\ngroup: files\n", {},
         "`ldap` in /etc/nsswitch.conf cannot list who is in it"},
        {"group: files [ NOTFOUND = return ] winbind\n", {},
         "`winbind` in /etc/nsswitch.conf cannot list who is in it"},
        // No comment syntax: a line starting with `#` names no database,
        // and a `#` later on is one more source.
        {"# passwd: ldap\npasswd: files # ldap later\n", {}, "`#` in /etc/nsswitch.conf cannot list who is in it"},
        {"#group: sss\n  # group: sss\n", {}, ""},
        {"", {}, ""},
        {"hosts: files dns\nnetgroup: nis\n", {}, ""},
        {"passwd:\n", {}, "who is in it is unknown: /etc/nsswitch.conf names no source for `passwd`"},
        {"group: files\ngroup\n", {}, "who is in it is unknown: /etc/nsswitch.conf names no source for `group`"},
        {"passwdx: ldap\ngroup: extrausers files\n", {}, ""},
        {"GROUP: sss\n", {}, ""},
        {"group sss\n", {}, sss},
        {"  group :files\r\n", {}, ""},
        // A database listed twice: the last line counts.
        {"group: sss\ngroup: files\n", {}, ""},
        {"group: files\ngroup: mymachines files\n", {},
         "`mymachines` in /etc/nsswitch.conf cannot list who is in it"},
        // Who is in a group is asked of initgroups when it has a line.
        {"group: files\ninitgroups: files sss\n", {}, sss},
        {"initgroups: sss\ngroup: files\ninitgroups: files\n", {}, ""},
        // Compat fills `+` lines from its own database's sources.
        {"passwd: compat\ngroup: compat\n", {true, false},
         "`nis`, which compat asks for the `+` lines of /etc/passwd, cannot list who is in it"},
        {"passwd: compat\npasswd_compat: sss\n", {true, true}, sss},
        {"passwd: compat\npasswd_compat: files\ngroup: compat\ngroup_compat: extrausers\n", {true, true}, ""},
        {"group: compat\ngroup_compat: sss\n", {true, false}, ""},
        {"group: files\ninitgroups: compat\ngroup_compat: sss\n", {false, true}, sss},
        {"group: files\ninitgroups: compat\n", {false, true},
         "`nis`, which compat asks for the `+` lines of /etc/group, cannot list who is in it"},
        // A line the C library cannot read for a database it knows makes it
        // reject the whole file; one for another database is passed over.
        {"group: files\nhosts: dns [bad\n", {}, rejected + "2 of /etc/nsswitch.conf"},
        // A bracket where a source would start ends the line.
        {"group: [NOTFOUND=return] files\n", {},
         "who is in it is unknown: /etc/nsswitch.conf names no source for `group`"},
        {"group: files [NOTFOUND=returnx] systemd\n", {}, rejected + "1 of /etc/nsswitch.conf"},
        {"group: files [] systemd\n", {}, rejected + "1 of /etc/nsswitch.conf"},
        {"group: files [SUCCESS=merge] [NOTFOUND=return] sss\n", {}, ""},
        {"group: files [!UNAVAIL=return] [NOTFOUND=return]\n", {}, ""},
        {"group: files [NOTFOUND=return]sss\n", {}, sss},
        {"passwd :: files\ngroup : :sss\n", {}, sss},
        {"group: files [!unavail=RETURN] [bad\n", {}, ""},
        {"sudoers: files [bad\ngroup: files [!notfound=Continue UNAVAIL = return]systemd\n", {}, ""},
        // The C library passes over a source whose module does not load, and
        // has no users or groups in its own `dns`.
        {"passwd: files sss\ngroup: files sss\n", {}, "", {"sss"}},
        {"group: files winbind sss\n", {}, sss, {"winbind"}},
        {"passwd: files dns\ngroup: dns files\n", {}, ""},
        {"group: files sss\ninitgroups: files stray\n", {}, "", {"sss", "stray"}},
        {"passwd: compat\npasswd_compat: sss\n", {true, false}, "", {"compat"}},
        {"passwd: compat\npasswd_compat: sss\n", {true, false}, "", {"sss"}},
        {"passwd: compat\n", {true, false}, "", {"nis"}},
        // A name holding `/` would be looked for from the working folder.
        {"group: files ../x\n", {}, "`../x` in /etc/nsswitch.conf cannot list who is in it", {"../x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto loads = [&c](const std::string& soname) {
            for (const std::string& source : c.missing)
                if (soname == "libnss_" + source + ".so.2") return false;
            return true;
        };
        EXPECT_EQ(cli::sys::listing_gap(c.text, c.plus, loads), c.gap);
    }
}

// A group is private when each user who may hold it is trusted; else the
// reason says which way it is not.
TEST(Accounts, APrivateGroupHasNoUserButTrustedOnes) {
    const AccountSnapshot base{"",
                               {{"root", 0, 0}, {"me", 1000, 1000}, {"other", 1001, 100}, {"nobody", 65534, 65534}},
                               {{0, {}}, {100, {}}, {1000, {}}, {65534, {}}}};
    const char* const shared = "which is not yours alone";
    struct Case {
        const char* name;
        void (*change)(AccountSnapshot&);
        gid_t gid;
        std::vector<uid_t> trusted;
        bool is_private;
        const char* reason = nullptr;
    };
    const Case cases[] = {
        {"our own group", [](AccountSnapshot&) {}, 1000, {1000, 0}, true},
        {"root's group, for root", [](AccountSnapshot&) {}, 0, {0}, true},
        {"another user's primary group too",
         [](AccountSnapshot& a) { a.users.push_back({"guest", 1002, 1000}); }, 1000, {1000, 0}, false, shared},
        {"another user listed", [](AccountSnapshot& a) { a.groups[2].members = {"me", "other"}; }, 1000, {1000, 0},
         false, shared},
        {"only we are listed", [](AccountSnapshot& a) { a.groups[2].members = {"me"}; }, 1000, {1000, 0}, true},
        {"a listed name no user has", [](AccountSnapshot& a) { a.groups[2].members = {"ghost"}; }, 1000, {1000, 0},
         false, shared},
        {"a second entry for the group lists another user",
         [](AccountSnapshot& a) { a.groups.push_back({1000, {"other"}}); }, 1000, {1000, 0}, false, shared},
        {"a name two users share, one of them not trusted",
         [](AccountSnapshot& a) {
             a.users.push_back({"me", 1003, 1003});
             a.groups[2].members = {"me"};
         },
         1000, {1000, 0}, false, shared},
        {"a shared group", [](AccountSnapshot&) {}, 100, {1000, 0}, false, shared},
        {"an unknown group", [](AccountSnapshot&) {}, 4242, {1000, 0}, false, "which the group database does not list"},
        {"a database that may not list everyone",
         [](AccountSnapshot& a) { a.gap = "`sss` in /etc/nsswitch.conf cannot list who is in it"; }, 1000, {1000, 0},
         false, "and `sss` in /etc/nsswitch.conf cannot list who is in it"},
        {"an incomplete listing that shows another user too",
         [](AccountSnapshot& a) {
             a.gap = "who is in it is unknown: an entry of the group database is over 16 MiB";
             a.groups[2].members = {"other"};
         },
         1000, {1000, 0}, false, shared},
        {"an incomplete listing that shows the group ours",
         [](AccountSnapshot& a) { a.gap = "who is in it is unknown: an entry of the group database is over 16 MiB"; },
         1000, {1000, 0}, false, "and who is in it is unknown: an entry of the group database is over 16 MiB"},
        {"root under sudo: the invoking user's group", [](AccountSnapshot&) {}, 1000, {0, 1000}, true},
        {"root under sudo: nobody's group, which only nobody holds", [](AccountSnapshot&) {}, 65534, {0, 1000}, false,
         shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSnapshot accounts = base;
        c.change(accounts);
        EXPECT_EQ(cli::sys::group_private_to(c.gid, c.trusted, accounts), c.is_private);
        const auto reason = cli::sys::group_shared_reason(c.gid, c.trusted, accounts);
        EXPECT_EQ(reason.value_or("(private)"), c.reason ? c.reason : "(private)");
    }
}
