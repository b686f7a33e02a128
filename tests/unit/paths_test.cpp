/*
 * Tests the judgement of whether somebody other than the trusted users could change a path or a
 * tree, together with the choice of temporary folder and the reading of raw ACL bytes. The large
 * tables run on a file system staged in memory, which answers the same lookups the judging code
 * otherwise puts to the kernel, so they need neither root nor real files. A case edits a stock
 * tree, has it judged and compares the description of the first fault, or an empty string for
 * none. Tests that change real owners are skipped unless run as root.
 */
#include "sys/paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "acl_bytes.hpp"
#include "run.hpp"
#include "scoped_env.hpp"
#include "sys/accounts.hpp"

namespace fs = std::filesystem;

TEST(Paths, TemporaryDirectory) {
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path expected;
    };
    // TMPDIR counts only when it is an absolute path. Unset, empty and relative values fall back
    // to /tmp, so the result does not depend on the working directory.
    const Case cases[] = {
        {"/var/scratch", "/var/scratch"},
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
        {"relative/dir", "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        testsupport::ScopedEnv env;
        if (c.tmpdir)
            env.set("TMPDIR", *c.tmpdir);
        else
            env.unset("TMPDIR");
        EXPECT_EQ(cli::sys::temp_dir(), c.expected);
    }
}

TEST(Paths, OwnedByAnotherUserLooksAtThePathItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testsupport::TempDir dir;
    const fs::path mine = dir.path() / "mine";
    const fs::path theirs = dir.path() / "theirs";
    const fs::path their_link = dir.path() / "their-link";
    testsupport::write_file(mine, "x");
    testsupport::write_file(theirs, "x");
    // Ownership is changed after the contents are written, and to an id that is not the one
    // running the test.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Their link to our file: the link is what we would read through.
    fs::create_symlink(mine, their_link);
    // lchown changes the link itself. Plain chown would follow it and give away "mine", and the
    // first check below would then fail.
    ASSERT_EQ(::lchown(their_link.c_str(), 65534, 65534), 0);

    EXPECT_FALSE(cli::sys::owned_by_another_user(mine));
    EXPECT_TRUE(cli::sys::owned_by_another_user(theirs));
    EXPECT_TRUE(cli::sys::owned_by_another_user(their_link));
    // A path that does not exist is reported as not belonging to another user, so a true result
    // means an entry was found and its owner differs.
    EXPECT_FALSE(cli::sys::owned_by_another_user(dir.path() / "missing"));
}

// On the real file system, each entry as the last one of a path: its owner
// and write bits, a sticky folder no better than any other, a link by its
// owner alone.
TEST(Paths, AChainsLastEntryByOwnerAndWriteBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // Each entry from `/` down is judged, so the folder needs a base whose own ancestors pass.
    // Below a /tmp that is open to all, the cases would name /tmp instead of the entry they set
    // up.
    testsupport::TempDir dir(testsupport::trees_base());
    cli::sys::PathLookups lookups = cli::sys::system_lookups();
    // Replaces the system's list so that root alone is trusted, whatever the environment says
    // about the user behind sudo.
    lookups.trusted = {0};
    // Only the group this table names private is.
    lookups.group_is_private = [](gid_t gid) { return gid == 0; };
    struct Case {
        const char* name;
        mode_t mode;  // 0: a link to the temporary folder itself
        uid_t owner;
        gid_t group;
        const char* fault;  // after the entry's name; "" for none
    };
    // The rows pair up: mode 0775 passes with group 0 and fails with group 65534, and 01777 is
    // refused just as an open folder without the sticky bit would be. In "theirs, sticky" both the
    // owner and the write bits are wrong, and the owner is what gets reported.
    const Case cases[] = {
        {"ours, closed", 0755, 0, 0, ""},
        {"ours, a private group may write", 0775, 0, 0, ""},
        {"ours, a shared group may write", 0775, 0, 65534, " is writable by group 65534, which is not yours alone"},
        {"ours, others may write", 0757, 0, 0, " is writable by others"},
        {"ours, sticky and open to all", 01777, 0, 0, " is writable by others"},
        {"theirs, closed", 0755, 65534, 0, " belongs to uid 65534"},
        {"theirs, sticky", 01777, 65534, 0, " belongs to uid 65534"},
        {"our link", 0, 0, 0, ""},
        {"their link", 0, 65534, 0, " belongs to uid 65534"},
    };
    // The parent is judged before the entry, so its mode is set to one that passes and cannot hide
    // the fault under test.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / c.name;
        if (c.mode == 0) {
            // The link leads to the temporary folder, which passes by itself, so the result
            // depends on the link's owner alone.
            fs::create_symlink(dir.path(), p);
        } else {
            fs::create_directory(p);
            // The mode is set separately because the umask trims what create_directory asks for.
            // With a umask of 022, the group write bit of 0775 would be missing.
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
        // Serves folders and links alike, as it does not follow a link. It comes last, once the
        // entry exists and has its mode.
        ASSERT_EQ(::lchown(p.c_str(), c.owner, c.group), 0);
        const auto fault = cli::sys::judge_chain(p, lookups);
        EXPECT_EQ(fault ? cli::sys::describe(*fault) : "",
                  *c.fault ? std::string("`") + p.native() + "`" + c.fault : "");
    }
    // A sticky file is no folder whose entries are kept; nothing is no entry
    // of ours.
    const fs::path file = dir.path() / "file";
    testsupport::write_file(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 01666), 0);
    const auto sticky_file = cli::sys::judge_chain(file, lookups);
    EXPECT_EQ(sticky_file ? cli::sys::describe(*sticky_file) : "",
              std::string("`") + file.native() + "` is writable by others");
    // Two names are missing here, "missing" and "studio" below it. The first one on the way down
    // is reported, since nothing beneath it can be looked at.
    const auto missing = cli::sys::judge_chain(dir.path() / "missing" / "studio", lookups);
    EXPECT_EQ(missing ? cli::sys::describe(*missing) : "",
              std::string("`") + (dir.path() / "missing").native() +
                  "` cannot be inspected: No such file or directory (os error 2)");
}

namespace {

// A file system staged in memory: each entry a folder or file with its mode,
// owner and group, or a link with its owner and target. `/` is root's, 0755.
class StagedTree {
public:
    // Each chain starts at `/`, so without this entry the first lookup would fail for any path.
    StagedTree() { add("/", S_IFDIR | 0755, 0, 0); }

    // Adding a path again replaces its entry, which is how a case changes part of a stock tree.
    // Parents are not created or checked, so a case has to add the folders on the way itself.
    StagedTree& add(const std::string& path, mode_t mode, uid_t owner, gid_t group = 0) {
        struct stat st {};
        st.st_mode = mode;
        st.st_uid = owner;
        st.st_gid = group;
        // Gives each entry its own inode number, so code that recognises entries by inode can tell
        // two apart. Adding a path again also gives it a new number.
        st.st_ino = ++inodes_;
        entries_[path] = {st, ""};
        return *this;
    }
    // An extended attribute of `path`, such as an ACL.
    StagedTree& xattr(const std::string& path, const std::string& name, std::string value) {
        // Keyed by path and attribute name together, so a folder can have an access ACL and a
        // default ACL independently.
        xattrs_[{path, name}] = std::move(value);
        return *this;
    }
    // Every extended attribute asked for fails so.
    StagedTree& xattr_error(int err) {
        xattr_error_ = err;
        return *this;
    }
    // Removes this one path and nothing below it. What stood beneath a removed folder stays in the
    // map until it is removed too.
    StagedTree& remove(const std::string& path) {
        entries_.erase(path);
        return *this;
    }
    // Takes permission bits only and adds the folder type itself. add, by contrast, needs the type
    // in its mode.
    StagedTree& dir(const std::string& path, mode_t mode, uid_t owner, gid_t group = 0) {
        return add(path, S_IFDIR | mode, owner, group);
    }
    // Links are given mode 0777, as Linux shows them, which means a judge that applied the write
    // bits to links would refuse each of them.
    StagedTree& link(const std::string& path, const std::string& target, uid_t owner) {
        add(path, S_IFLNK | 0777, owner);
        // Must follow add, which stores an empty target along with the entry.
        entries_[path].second = target;
        return *this;
    }

    // The functions returned hold a pointer to this tree, so the tree must outlive them and stay
    // where it is. In return, a later change to the tree shows through lookups already made, which
    // EachGroupIsDecidedOnce uses.
    cli::sys::PathLookups lookups(std::vector<uid_t> trusted, std::vector<gid_t> private_groups) const {
        cli::sys::PathLookups l;
        l.lstat = [this](const std::string& path, struct stat& st) {
            // Matches the exact path and follows no links. The judging code has to resolve links
            // itself before asking for what lies behind them.
            auto it = entries_.find(path);
            if (it == entries_.end()) {
                // Finds the parent to choose the error: "/srv/x" gives "/srv", and for "/x" the
                // max keeps one character, so the parent is "/". A parent that exists but is no
                // folder gives ENOTDIR, as for "index.html/app.js"; otherwise the entry is simply
                // missing.
                auto holder = entries_.find(path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)));
                return holder != entries_.end() && !S_ISDIR(holder->second.first.st_mode) ? ENOTDIR : ENOENT;
            }
            st = it->second.first;
            return 0;
        };
        l.readlink = [this](const std::string& path, std::string& target) {
            // at() throws for an unknown path, so this may be called only for an entry that lstat
            // has found.
            target = entries_.at(path).second;
            return 0;
        };
        l.list = [this](const std::string& dir, std::vector<std::string>& names) {
            names.clear();
            // `/` already ends in a slash, and adding another would give "//", which matches no
            // stored path.
            const std::string prefix = dir == "/" ? "/" : dir + "/";
            // Keeps direct children only. For "/srv" the prefix is "/srv/": "/srv/team" is listed
            // as "team", while "/srv/team/proj" is dropped because another slash follows.
            for (const auto& [path, entry] : entries_)
                if (path.size() > prefix.size() && path.rfind(prefix, 0) == 0 &&
                    path.find('/', prefix.size()) == std::string::npos)
                    names.push_back(path.substr(prefix.size()));
            return 0;
        };
        l.xattr = [this](const std::string& path, const char* name, std::string& value) {
            // Comes before the search, so a staged error wins even over an attribute that was set.
            if (xattr_error_ != 0) return xattr_error_;
            auto it = xattrs_.find({path, name});
            // The error Linux gives for an attribute that is not there, which must read as "no
            // ACL" and not as a failure.
            if (it == xattrs_.end()) return ENODATA;
            value = it->second;
            return 0;
        };
        l.trusted = std::move(trusted);
        // The list is moved into the function, so unlike the lookups above it does not depend on
        // the tree or on the caller's argument.
        l.group_is_private = [groups = std::move(private_groups)](gid_t gid) {
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        };
        return l;
    }

private:
    // Holds the status and, for links, the target. The target stays empty for anything else.
    std::map<std::string, std::pair<struct stat, std::string>> entries_;
    std::map<std::pair<std::string, std::string>, std::string> xattrs_;
    int xattr_error_ = 0;
    ino_t inodes_ = 0;
};

// uid 1000 with its private group 1000, a checkout in its home folder.
StagedTree home_checkout() {
    StagedTree t;
    // The cases build on these modes: nothing on the way to the checkout is writable by a group or
    // by others, so a fault comes from what a case adds.
    t.dir("/home", 0755, 0).dir("/home/me", 0700, 1000, 1000).dir("/home/me/proj", 0755, 1000, 1000);
    t.dir("/home/me/proj/studio", 0755, 1000, 1000);
    // /tmp has the usual sticky, open mode and /srv is a closed folder of root's. Cases use the
    // first as a bad ancestor and the second as a good one to build under.
    t.dir("/tmp", 01777, 0).dir("/srv", 0755, 0);
    return t;
}

}  // namespace

// Every entry from `/` down, and where links lead, is judged; the first that
// another user could change is named.
TEST(Paths, EveryEntryOnTheWayIsJudged) {
    const std::vector<uid_t> me = {1000, 0};
    struct Case {
        const char* name;
        // Applied to a fresh home_checkout before judging, so it states only the difference the
        // case is about.
        std::function<void(StagedTree&)> stage;
        std::string path;
        std::string fault;  // "" for none
        // The operator and root by default. The last two rows change it to show that the same tree
        // passes or fails depending on who is asking.
        std::vector<uid_t> trusted = {1000, 0};
    };
    // Relative targets count from the folder holding the link: "../src/studio" in /home/me/proj
    // leads to /home/me/src/studio. The sticky rows show that the write bits decide, so 01755
    // passes and 01777 does not. With root alone trusted the fault is /home/me, not the studio
    // folder, because /home is root's and the next entry down is the first that belongs to
    // somebody else.
    const Case cases[] = {
        {"a checkout of ours", [](StagedTree&) {}, "/home/me/proj/studio", ""},
        {"made with umask 002: writable by our private group",
         [](StagedTree& t) {
             t.dir("/home/me/proj", 0775, 1000, 1000).dir("/home/me/proj/studio", 02775, 1000, 1000);
         },
         "/home/me/proj/studio", ""},
        {"a team folder writable by a shared group",
         [](StagedTree& t) {
             t.dir("/srv/team", 02775, 0, 100).dir("/srv/team/proj", 0755, 1000).dir("/srv/team/proj/studio", 0755, 1000);
         },
         "/srv/team/proj/studio", "`/srv/team` is writable by group 100, which is not yours alone"},
        {"an ancestor open to all, not sticky",
         [](StagedTree& t) {
             t.dir("/srv/open", 0777, 0).dir("/srv/open/proj", 0755, 1000).dir("/srv/open/proj/studio", 0755, 1000);
         },
         "/srv/open/proj/studio", "`/srv/open` is writable by others"},
        {"an ancestor another user owns",
         [](StagedTree& t) { t.dir("/srv/theirs", 0755, 65534).dir("/srv/theirs/studio", 0755, 1000); },
         "/srv/theirs/studio", "`/srv/theirs` belongs to uid 65534"},
        {"in the sticky temporary folder, where others may add what build tools look for",
         [](StagedTree& t) { t.dir("/tmp/proj", 0700, 1000).dir("/tmp/proj/studio", 0755, 1000); }, "/tmp/proj/studio",
         "`/tmp` is writable by others"},
        {"below a sticky folder of root's that only root may write",
         [](StagedTree& t) {
             t.dir("/srv/drop", 01755, 0).dir("/srv/drop/proj", 0755, 1000).dir("/srv/drop/proj/studio", 0755, 1000);
         },
         "/srv/drop/proj/studio", ""},
        {"studio/ itself sticky and open to all", [](StagedTree& t) { t.dir("/home/me/proj/studio", 01777, 1000); },
         "/home/me/proj/studio", "`/home/me/proj/studio` is writable by others"},
        {"a link of ours to a tree of ours",
         [](StagedTree& t) {
             t.link("/home/me/proj/studio", "../src/studio", 1000).dir("/home/me/src", 0755, 1000);
             t.dir("/home/me/src/studio", 0755, 1000);
         },
         "/home/me/proj/studio", ""},
        {"a link of ours into a folder open to all",
         [](StagedTree& t) {
             t.link("/home/me/proj/studio", "/srv/open/studio", 1000).dir("/srv/open", 0777, 0);
             t.dir("/srv/open/studio", 0755, 1000);
         },
         "/home/me/proj/studio", "`/srv/open` is writable by others"},
        {"a link another user owns",
         [](StagedTree& t) { t.link("/home/me/proj/studio", "/home/me/src", 65534).dir("/home/me/src", 0755, 1000); },
         "/home/me/proj/studio", "`/home/me/proj/studio` belongs to uid 65534"},
        {"a link on the way, to another user's folder",
         [](StagedTree& t) {
             t.link("/home/me/w", "/srv/theirs", 1000).dir("/srv/theirs", 0755, 65534);
             t.dir("/srv/theirs/studio", 0755, 65534);
         },
         "/home/me/w/studio", "`/srv/theirs` belongs to uid 65534"},
        {"a link to the sticky folder holding it",
         [](StagedTree& t) { t.link("/tmp/studio", ".", 0); }, "/tmp/studio", "`/tmp` is writable by others"},
        {"links in a loop",
         [](StagedTree& t) { t.link("/home/me/a", "b", 1000).link("/home/me/b", "a", 1000); }, "/home/me/a/studio",
         "`/home/me/a` cannot be inspected: Too many levels of symbolic links (os error 40)"},
        {"a missing entry", [](StagedTree&) {}, "/home/me/gone/studio",
         "`/home/me/gone` cannot be inspected: No such file or directory (os error 2)"},
        {"root under sudo: the invoking user's checkout", [](StagedTree&) {}, "/home/me/proj/studio", "", {0, 1000}},
        {"root alone: another user's checkout", [](StagedTree&) {}, "/home/me/proj/studio",
         "`/home/me` belongs to uid 1000", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedTree tree = home_checkout();
        c.stage(tree);
        // Group 1000 is the only private one in these cases, so write access for group 100 is
        // always a fault.
        const auto fault = cli::sys::judge_chain(c.path, tree.lookups(c.trusted, {1000}));
        EXPECT_EQ(fault ? cli::sys::describe(*fault) : "", c.fault);
    }
}

// Root counts the user sudo ran it for as the operator; nobody else can
// widen whom the process trusts that way.
TEST(Paths, SudoUidCountsOnlyForRoot) {
    struct Case {
        std::optional<std::string> sudo_uid;
        bool trusted_as_root;
    };
    // Only a plain decimal id that fits is accepted. "65534x" has trailing text, "99999999999"
    // exceeds 32 bits, and 4294967295 is the value that stands for "no id" in calls such as chown,
    // so it must not be trusted as a user.
    const Case cases[] = {{"65534", true}, {std::nullopt, false}, {"", false}, {"65534x", false}, {"-1", false},
                          {"4294967295", false}, {"99999999999", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sudo_uid.value_or("(unset)"));
        testsupport::ScopedEnv env;
        if (c.sudo_uid)
            env.set("SUDO_UID", *c.sudo_uid);
        else
            env.unset("SUDO_UID");
        // Asked for after the variable has been set or unset, so that the list reflects this
        // case's environment.
        const std::vector<uid_t> trusted = cli::sys::system_lookups().trusted;
        const bool holds = std::find(trusted.begin(), trusted.end(), 65534u) != trusted.end();
        // Written to hold for either kind of run: as root the table decides, and for anybody else
        // the variable must have no effect in any row.
        EXPECT_EQ(holds, ::geteuid() == 0 && c.trusted_as_root);
        // Whatever SUDO_UID holds, even a malformed value, the process's own user and root stay in
        // the list.
        EXPECT_NE(std::find(trusted.begin(), trusted.end(), ::geteuid()), trusted.end());
        EXPECT_NE(std::find(trusted.begin(), trusted.end(), 0u), trusted.end());
    }
}

namespace {

using Acl = cli::sys::AclEntry;
using testsupport::acl_bytes;
// The id used in entries that name nobody: the owner, the owning group, the mask and others.
constexpr std::uint32_t kNoId = testsupport::kAclNoId;

// A studio tree of uid 1000's below its checkout, as a build leaves it.
StagedTree studio_tree() {
    // Extends the checkout, so the way down to studio/ is known to pass and a fault found by
    // judge_tree comes from the part a case changed.
    StagedTree t = home_checkout();
    const std::string s = "/home/me/proj/studio";
    t.dir(s + "/ui", 0755, 1000, 1000).dir(s + "/ui/dist", 0755, 1000, 1000);
    // add needs the file type along with the mode. Without S_IFREG the entry would have no type at
    // all.
    t.add(s + "/ui/dist/index.html", S_IFREG | 0644, 1000, 1000);
    t.dir(s + "/server", 0755, 1000, 1000).add(s + "/server/Makefile", S_IFREG | 0644, 1000, 1000);
    t.dir(s + "/server/target", 0755, 1000, 1000).dir(s + "/server/target/debug", 0755, 1000, 1000);
    t.add(s + "/server/target/debug/olvy-studio-server", S_IFREG | 0755, 1000, 1000);
    return t;
}

}  // namespace

// Below studio/ each entry is judged as the way to it is; links are judged
// as entries and where they lead as ways, and a folder they lead to is
// judged whole; a fault found past a link names it. A link leading to no
// entry, or that loops, is judged by the way there. Devices and sockets hold
// nothing that is run or served: only their owners count.
TEST(Paths, EveryEntryOfTheTreeIsJudged) {
    const std::string s = "/home/me/proj/studio";
    struct Case {
        const char* name;
        std::function<void(StagedTree&)> stage;
        std::string fault;  // "" for none
        std::vector<uid_t> trusted = {1000, 0};
    };
    // The note "reached by the link" appears when the fault lies outside the tree and a link led
    // there. If a link points back into the tree, the plain path is named. Links that lead nowhere
    // are fine as long as the folders on the way are: a missing target under our own folders
    // passes, while one under /tmp fails, because somebody else could create the missing name.
    const Case cases[] = {
        {"a tree of ours", [](StagedTree&) {}, ""},
        {"made with umask 002: writable by our private group",
         [&](StagedTree& t) {
             t.dir(s + "/server", 02775, 1000, 1000).add(s + "/server/Makefile", S_IFREG | 0664, 1000, 1000);
         },
         ""},
        {"a build folder another user owns", [&](StagedTree& t) { t.dir(s + "/server/target", 0755, 65534, 65534); },
         "`" + s + "/server/target` belongs to uid 65534"},
        {"a build folder open to all", [&](StagedTree& t) { t.dir(s + "/server/target/debug", 0777, 1000); },
         "`" + s + "/server/target/debug` is writable by others"},
        {"sticky inside the tree", [&](StagedTree& t) { t.dir(s + "/server/target/debug", 01777, 1000); },
         "`" + s + "/server/target/debug` is writable by others"},
        {"a file a shared group may write",
         [&](StagedTree& t) { t.add(s + "/server/Makefile", S_IFREG | 0664, 1000, 100); },
         "`" + s + "/server/Makefile` is writable by group 100, which is not yours alone"},
        {"the program another user owns",
         [&](StagedTree& t) { t.add(s + "/server/target/debug/olvy-studio-server", S_IFREG | 0755, 65534); },
         "`" + s + "/server/target/debug/olvy-studio-server` belongs to uid 65534"},
        {"a link of ours to another user's folder",
         [&](StagedTree& t) {
             // Each path is stored separately, so turning server/ into a link leaves its former
             // contents behind unless they are removed one by one.
             t.remove(s + "/server/Makefile").remove(s + "/server/target").remove(s + "/server/target/debug");
             t.remove(s + "/server/target/debug/olvy-studio-server");
             t.link(s + "/server", "/srv/theirs", 1000).dir("/srv/theirs", 0755, 65534);
         },
         "`/srv/theirs` belongs to uid 65534 (reached by the link `" + s + "/server`)"},
        {"a link of ours to root's folder holding another user's file, deeper",
         [&](StagedTree& t) {
             // The link and the folder it leads to are both acceptable. The fault is two levels
             // further down, so it is found only if the linked folder is walked in full.
             t.link(s + "/ui/dist/assets", "/srv/shared", 1000).dir("/srv/shared", 0755, 0);
             t.dir("/srv/shared/js", 0755, 0).add("/srv/shared/js/app.js", S_IFREG | 0644, 65534);
         },
         "`/srv/shared/js/app.js` belongs to uid 65534 (reached by the link `" + s + "/ui/dist/assets`)"},
        {"a link of ours back into the tree, to a folder another user owns",
         [&](StagedTree& t) {
             // The link "a" comes before "server" in the listing and leads to the same folder, yet
             // the fault has to be reported by its own path and without mention of the link.
             t.link(s + "/a", "server", 1000).dir(s + "/server/target", 0755, 65534, 65534);
         },
         "`" + s + "/server/target` belongs to uid 65534"},
        {"a link another user owns", [&](StagedTree& t) { t.link(s + "/ui/dist/app.js", "index.html", 65534); },
         "`" + s + "/ui/dist/app.js` belongs to uid 65534"},
        {"an editor's lock beside the file it edits",
         [&](StagedTree& t) { t.link(s + "/ui/.#index.html", "me@host.12345:1765700000", 1000); }, ""},
        {"a package's program, the package not installed",
         [&](StagedTree& t) {
             t.dir(s + "/ui/node_modules", 0755, 1000).dir(s + "/ui/node_modules/.bin", 0755, 1000);
             // Leads to node_modules/vite/bin/vite.js, where even the vite folder is missing. The
             // folders that do exist on the way are the operator's, so nobody else could put a
             // program there.
             t.link(s + "/ui/node_modules/.bin/vite", "../vite/bin/vite.js", 1000);
         },
         ""},
        {"a link through a file", [&](StagedTree& t) { t.link(s + "/ui/dist/app.js", "index.html/app.js", 1000); },
         ""},
        {"a link to a missing name in a sticky folder open to all",
         [&](StagedTree& t) { t.link(s + "/ui/dist/app.js", "/tmp/gone/app.js", 1000); },
         "`/tmp` is writable by others (reached by the link `" + s + "/ui/dist/app.js`)"},
        {"a link to a missing name in a folder a shared group may write",
         [&](StagedTree& t) { t.link(s + "/server/cache", "/srv/team/cache", 1000).dir("/srv/team", 02775, 0, 100); },
         "`/srv/team` is writable by group 100, which is not yours alone (reached by the link `" + s +
             "/server/cache`)"},
        {"a link to a missing name in another user's folder",
         [&](StagedTree& t) {
             t.link(s + "/server/cache", "/srv/theirs/cache", 1000).dir("/srv/theirs", 0755, 65534);
         },
         "`/srv/theirs` belongs to uid 65534 (reached by the link `" + s + "/server/cache`)"},
        {"a link to itself, and two links to each other",
         [&](StagedTree& t) {
             // Covers a link to itself and a pair, one of them written with "./". All three belong
             // to the operator and lie in the operator's folder, so going round in circles is no
             // fault here, although in judge_chain a loop is one.
             t.link(s + "/ui/loop", "loop", 1000).link(s + "/ui/a", "b", 1000).link(s + "/ui/b", "./a", 1000);
         },
         ""},
        {"a loop through a sticky folder open to all",
         [&](StagedTree& t) { t.link(s + "/ui/cache", "/tmp/loop", 1000).link("/tmp/loop", "loop", 1000); },
         "`/tmp` is writable by others (reached by the link `" + s + "/ui/cache`)"},
        {"a loop by another user's link in root's folder",
         [&](StagedTree& t) { t.link(s + "/ui/cache", "/srv/loop", 1000).link("/srv/loop", "/srv/loop", 65534); },
         "`/srv/loop` belongs to uid 65534 (reached by the link `" + s + "/ui/cache`)"},
        {"a link to the null device, and a socket open to all",
         [&](StagedTree& t) {
             t.dir("/dev", 0755, 0).add("/dev/null", S_IFCHR | 0666, 0);
             t.link(s + "/server/server.log", "/dev/null", 1000).add(s + "/server/db.sock", S_IFSOCK | 0777, 1000);
             // Open to all and held by the shared group 100, yet accepted, because for a device
             // only the owner counts and root is trusted.
             t.add(s + "/server/disk", S_IFBLK | 0666, 0, 100);
         },
         ""},
        {"a socket another user owns", [&](StagedTree& t) { t.add(s + "/server/db.sock", S_IFSOCK | 0777, 65534); },
         "`" + s + "/server/db.sock` belongs to uid 65534"},
        {"a FIFO open to all, whose writer feeds what reads it",
         [&](StagedTree& t) { t.add(s + "/server/feed", S_IFIFO | 0666, 1000); },
         "`" + s + "/server/feed` is writable by others"},
        {"a link back up the tree", [&](StagedTree& t) { t.link(s + "/ui/dist/up", "../..", 1000); }, ""},
        {"studio/ a link to a tree holding another user's file",
         [&](StagedTree& t) {
             // When studio/ itself is the link, what it leads to is the tree being judged, so the
             // fault carries no note about a link.
             t.link(s, "../src/studio", 1000).dir("/home/me/src", 0755, 1000).dir("/home/me/src/studio", 0755, 1000);
             t.add("/home/me/src/studio/Makefile", S_IFREG | 0644, 65534);
         },
         "`/home/me/src/studio/Makefile` belongs to uid 65534"},
        {"root under sudo: the user's tree with files root left",
         [&](StagedTree& t) { t.dir(s + "/server/target", 0755, 0, 0); }, "", {0, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedTree tree = studio_tree();
        c.stage(tree);
        // Judges the way to studio/ as well as what is below it, with the same trusted users and
        // private group as the chain cases.
        const auto fault = cli::sys::judge_tree(s, tree.lookups(c.trusted, {1000}));
        EXPECT_EQ(fault ? cli::sys::describe(*fault) : "", c.fault);
    }
}

// With an access ACL the group bits are its mask (so the kernel shows a mask
// that lets write as group write): its named users and groups decide who may
// write, and a folder's default ACL decides it for what is made there. Where
// ACLs cannot be read, the mode says.
TEST(Paths, AnAclIsJudgedByItsEntries) {
    const std::string s = "/srv/team/proj/studio";
    const std::string access = "system.posix_acl_access", defaults = "system.posix_acl_default";
    // Builds a full ACL in which the owning group and others have 5, read and execute, so only the
    // named entry can give write access. The effective right is the entry's bits and the mask's
    // together: 7 with mask 5 leaves 5, no write, while 6 with mask 7 leaves 6, which includes the
    // write bit 2.
    const auto with_named = [](Acl named, std::uint16_t mask) {
        return acl_bytes({{Acl::UserObj, 7, kNoId}, named, {Acl::GroupObj, 5, kNoId}, {Acl::Mask, mask, kNoId},
                          {Acl::Other, 5, kNoId}});
    };
    struct Case {
        const char* name;
        std::string where, attribute, value;
        std::string fault;
        // Cases whose mask allows write pass 0775, because the kernel shows the mask in the group
        // bits. Leaving them at 0755 would stage a state that real folders do not have.
        mode_t team_mode = 0755;
        gid_t team_group = 0;
        int xattr_error = 0;
    };
    // In "the mask is no group" the mode is 0775 and the group is the shared 100, so the mode
    // alone would mean a fault; the owning group's entry is only 5, so there is none. Malformed
    // bytes are reported as error 22 and not taken for "no ACL". Where the file system has no
    // ACLs, the same 0775 with group 100 is a fault again, because then the mode is all there is.
    const Case cases[] = {
        {"a named user who may write", "/srv/team", access, with_named({Acl::User, 7, 65534}, 7),
         "`/srv/team` is writable by uid 65534", 0775},
        {"a named user the mask keeps from writing", "/srv/team", access, with_named({Acl::User, 7, 65534}, 5), ""},
        {"a named user who is the operator", "/srv/team", access, with_named({Acl::User, 7, 1000}, 7), "", 0775},
        {"a named group another user may hold", "/srv/team", access, with_named({Acl::Group, 6, 100}, 7),
         "`/srv/team` is writable by group 100, which is not yours alone", 0775},
        {"a named group of ours", "/srv/team", access, with_named({Acl::Group, 7, 1000}, 7), "", 0775},
        {"the owning group writes, the mode showing the mask", "/srv/team", access,
         acl_bytes({{Acl::UserObj, 7, kNoId}, {Acl::GroupObj, 7, kNoId}, {Acl::Other, 5, kNoId}}),
         "`/srv/team` is writable by group 100, which is not yours alone", 0775, 100},
        {"the mask is no group", "/srv/team", access, with_named({Acl::User, 5, 1000}, 7), "", 0775, 100},
        {"a default ACL letting a named user write", "/srv/team", defaults, with_named({Acl::User, 7, 65534}, 7),
         "`/srv/team` has a default ACL that lets uid 65534 write what is made in it"},
        {"a default ACL inside the tree", s + "/server", defaults, with_named({Acl::User, 7, 65534}, 7),
         "`" + s + "/server` has a default ACL that lets uid 65534 write what is made in it"},
        {"a default ACL letting a shared group write", s + "/server", defaults, with_named({Acl::Group, 7, 100}, 7),
         "`" + s + "/server` has a default ACL that lets group 100 write what is made in it, which is not yours alone"},
        {"a default ACL letting others write", s + "/server", defaults,
         acl_bytes({{Acl::UserObj, 7, kNoId}, {Acl::GroupObj, 5, kNoId}, {Acl::Other, 7, kNoId}}),
         "`" + s + "/server` has a default ACL that lets others write what is made in it"},
        {"an ACL that is not one", s + "/server", defaults, "\x02\x00\x00",
         "`" + s + "/server` cannot be inspected: Invalid argument (os error 22)"},
        {"no ACLs on this file system, a shared group may write", "", "", "",
         "`/srv/team` is writable by group 100, which is not yours alone", 0775, 100, EOPNOTSUPP},
        {"no ACLs on this file system, closed", "", "", "", "", 0755, 100, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StagedTree tree = home_checkout();
        tree.dir("/srv/team", c.team_mode, 0, c.team_group).dir("/srv/team/proj", 0755, 1000, 1000);
        tree.dir(s, 0755, 1000, 1000).dir(s + "/server", 0755, 1000, 1000);
        // An empty path marks the rows that set no attribute; these stage an error for the
        // attribute lookups instead.
        if (!c.where.empty()) tree.xattr(c.where, c.attribute, c.value);
        if (c.xattr_error != 0) tree.xattr_error(c.xattr_error);
        const auto fault = cli::sys::judge_tree(s, tree.lookups({1000, 0}, {1000}));
        EXPECT_EQ(fault ? cli::sys::describe(*fault) : "", c.fault);
    }
}

// However many entries a group may write, it is decided once a judgement:
// a tree made with umask 002 asks for the accounts once for its own group,
// once for a group its ACL names, and a refusal is worded from the same
// decision as the question.
TEST(Paths, EachGroupIsDecidedOnce) {
    const std::string s = "/home/me/proj/studio";
    StagedTree tree = studio_tree();
    for (int d = 0; d < 10; ++d) {
        const std::string dir = s + "/pkg" + std::to_string(d);
        tree.dir(dir, 02775, 1000, 1000);
        // Ten folders of a hundred files give a thousand group-writable entries, enough that
        // asking again for each entry would show clearly in the count.
        for (int f = 0; f < 100; ++f) tree.add(dir + "/f" + std::to_string(f), S_IFREG | 0664, 1000, 1000);
        tree.xattr(dir, "system.posix_acl_default",
                   acl_bytes({{Acl::UserObj, 7, kNoId}, {Acl::GroupObj, 7, kNoId}, {Acl::Group, 7, 1001},
                              {Acl::Mask, 7, kNoId}, {Acl::Other, 5, kNoId}}));
    }
    // The group 1000 is user me's own and 1001 has me as its one listed member, so both count as
    // private to uid 1000. Group 100 is the main group of the user "other", which makes it shared.
    const cli::sys::AccountSnapshot accounts{
        "", {{"me", 1000, 1000}, {"other", 1001, 100}}, {{100, {}}, {1000, {}}, {1001, {"me"}}}};
    int asked = 0;
    // The function stands between the judge and the account data and counts each time the data is
    // requested. The judge returns a reason for a shared group and nothing for a private one.
    const auto judge = cli::sys::group_judge({1000, 0}, [&]() -> const cli::sys::AccountSnapshot& {
        ++asked;
        return accounts;
    });
    cli::sys::PathLookups lookups = tree.lookups({1000, 0}, {});
    lookups.group_is_private = [judge](gid_t gid) { return !judge(gid); };
    // Both functions hold copies of the same judge. The copies have to share what was decided, or
    // the question and the wording of the refusal would each ask for the accounts.
    lookups.group_shared_reason = [judge](gid_t gid) { return judge(gid).value_or(""); };
    const auto fault = cli::sys::judge_tree(s, lookups);
    EXPECT_EQ(fault ? cli::sys::describe(*fault) : "", "");
    // One request for group 1000, which owns the files, and one for group 1001, named in the
    // default ACLs, regardless of the thousand entries.
    EXPECT_EQ(asked, 2);

    // Replaces one existing file with a copy held by group 100. The lookups made earlier see the
    // change because they read the tree itself.
    tree.add(s + "/pkg9/f99", S_IFREG | 0664, 1000, 100);
    const auto shared = cli::sys::judge_tree(s, lookups);
    EXPECT_EQ(shared ? cli::sys::describe(*shared) : "",
              "`" + s + "/pkg9/f99` is writable by group 100, which is not yours alone");
    // Just one more than before: group 100 is new and asked about once, although it is both judged
    // and described, and the two earlier groups are still remembered from the previous judgement.
    EXPECT_EQ(asked, 3);
}

TEST(Paths, AclBytesAreReadOnlyWhole) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> entries;
    };
    // A header of 4 bytes and three entries of 8 make 28 bytes. The case that is cut short has 27,
    // so its last entry is incomplete.
    const std::string minimal = acl_bytes({{Acl::UserObj, 7, kNoId}, {Acl::GroupObj, 5, kNoId}, {Acl::Other, 4, kNoId}});
    std::string other_version = minimal;
    // The version is stored with its low byte first, so changing the first byte is enough to make
    // it a different version.
    other_version[0] = 1;
    const Case cases[] = {
        {"three entries", minimal, 3},
        {"a header alone", acl_bytes({}), 0},
        {"nothing", "", std::nullopt},
        {"another version", other_version, std::nullopt},
        {"an entry cut short", minimal.substr(0, minimal.size() - 1), std::nullopt},
        {"an unknown tag", acl_bytes({{0x40, 7, 0}}), std::nullopt},
        {"permissions beyond rwx", acl_bytes({{Acl::User, 8, 5}}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto acl = cli::sys::parse_acl(c.bytes);
        // Keeps two results apart: a header without entries is a valid ACL of size 0, while
        // unreadable bytes give no ACL at all.
        EXPECT_EQ(acl ? std::optional(acl->size()) : std::nullopt, c.entries);
    }
    const auto named = cli::sys::parse_acl(acl_bytes({{Acl::User, 6, 65534}}));
    // The size is checked before the first entry is read below, so a wrong result ends the test
    // instead of reading past the end.
    ASSERT_TRUE(named && named->size() == 1);
    EXPECT_EQ((*named)[0].tag, Acl::User);
    EXPECT_EQ((*named)[0].perm, 6);
    EXPECT_EQ((*named)[0].id, 65534u);
}

// The kernel's own ACLs, set on a real folder and read back through the
// system's lookups.
TEST(Paths, AKernelAclIsSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << "judging a tree as root's needs root";
    testsupport::TempDir dir(testsupport::trees_base());
    const fs::path top = dir.path() / "studio";
    fs::create_directories(top / "server");
    // Set explicitly so that a loose umask cannot make the top folder a fault of its own before
    // "server" is reached.
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    // Lets uid 65534 write through a named entry, with a mask that allows it. The owning group and
    // others have no write access, so this user is the only possible fault.
    const std::string value = acl_bytes({{Acl::UserObj, 7, kNoId}, {Acl::User, 7, 65534}, {Acl::GroupObj, 5, kNoId},
                                         {Acl::Mask, 7, kNoId}, {Acl::Other, 5, kNoId}});
    // Not each file system supports ACLs. Being refused here says nothing about the code under
    // test, so the test is skipped and gives the system's reason.
    if (::setxattr((top / "server").c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
    cli::sys::PathLookups lookups = cli::sys::system_lookups();
    lookups.trusted = {0};
    lookups.group_is_private = [](gid_t gid) { return gid == 0; };
    const auto fault = cli::sys::judge_tree(top, lookups);
    EXPECT_EQ(fault ? cli::sys::describe(*fault) : "", std::string("`") + (top / "server").native() + "` is writable by uid 65534");
    // The same ACL as the default for what is made in the folder.
    ASSERT_EQ(::removexattr((top / "server").c_str(), "system.posix_acl_access"), 0);
    // This time the ACL goes on the top folder, and as a default, which gives no access to the
    // folder itself but is passed on to what is created in it. The access ACL was removed from
    // "server" first, so the two checks do not overlap.
    ASSERT_EQ(::setxattr(top.c_str(), "system.posix_acl_default", value.data(), value.size(), 0), 0);
    const auto by_default = cli::sys::judge_tree(top, lookups);
    EXPECT_EQ(by_default ? cli::sys::describe(*by_default) : "",
              std::string("`") + top.native() + "` has a default ACL that lets uid 65534 write what is made in it");
}
