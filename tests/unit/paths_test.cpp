#include "sys/paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "run.hpp"
#include "scoped_env.hpp"

namespace fs = std::filesystem;

TEST(Paths, TemporaryDirectory) {
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path expected;
    };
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
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Their link to our file: the link is what we would read through.
    fs::create_symlink(mine, their_link);
    ASSERT_EQ(::lchown(their_link.c_str(), 65534, 65534), 0);

    EXPECT_FALSE(cli::sys::owned_by_another_user(mine));
    EXPECT_TRUE(cli::sys::owned_by_another_user(theirs));
    EXPECT_TRUE(cli::sys::owned_by_another_user(their_link));
    EXPECT_FALSE(cli::sys::owned_by_another_user(dir.path() / "missing"));
}

// On the real file system, each entry as the last one of a path: its owner
// and write bits, a sticky folder that will not do there, a link by its
// owner alone.
TEST(Paths, AChainsLastEntryByOwnerAndWriteBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testsupport::TempDir dir;
    cli::sys::PathLookups lookups = cli::sys::system_lookups();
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
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / c.name;
        if (c.mode == 0) {
            fs::create_symlink(dir.path(), p);
        } else {
            fs::create_directory(p);
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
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
    StagedTree() { add("/", S_IFDIR | 0755, 0, 0); }

    StagedTree& add(const std::string& path, mode_t mode, uid_t owner, gid_t group = 0) {
        struct stat st {};
        st.st_mode = mode;
        st.st_uid = owner;
        st.st_gid = group;
        entries_[path] = {st, ""};
        return *this;
    }
    StagedTree& dir(const std::string& path, mode_t mode, uid_t owner, gid_t group = 0) {
        return add(path, S_IFDIR | mode, owner, group);
    }
    StagedTree& link(const std::string& path, const std::string& target, uid_t owner) {
        add(path, S_IFLNK | 0777, owner);
        entries_[path].second = target;
        return *this;
    }

    cli::sys::PathLookups lookups(std::vector<uid_t> trusted, std::vector<gid_t> private_groups) const {
        cli::sys::PathLookups l;
        l.lstat = [this](const std::string& path, struct stat& st) {
            auto it = entries_.find(path);
            if (it == entries_.end()) return ENOENT;
            st = it->second.first;
            return 0;
        };
        l.readlink = [this](const std::string& path, std::string& target) {
            target = entries_.at(path).second;
            return 0;
        };
        l.trusted = std::move(trusted);
        l.group_is_private = [groups = std::move(private_groups)](gid_t gid) {
            return std::find(groups.begin(), groups.end(), gid) != groups.end();
        };
        return l;
    }

private:
    std::map<std::string, std::pair<struct stat, std::string>> entries_;
};

// uid 1000 with its private group 1000, a checkout in its home folder.
StagedTree home_checkout() {
    StagedTree t;
    t.dir("/home", 0755, 0).dir("/home/me", 0700, 1000, 1000).dir("/home/me/proj", 0755, 1000, 1000);
    t.dir("/home/me/proj/studio", 0755, 1000, 1000);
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
        std::function<void(StagedTree&)> stage;
        std::string path;
        std::string fault;  // "" for none
        std::vector<uid_t> trusted = {1000, 0};
    };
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
        {"in the sticky temporary folder",
         [](StagedTree& t) { t.dir("/tmp/proj", 0700, 1000).dir("/tmp/proj/studio", 0755, 1000); }, "/tmp/proj/studio",
         ""},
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
    const Case cases[] = {{"65534", true}, {std::nullopt, false}, {"", false}, {"65534x", false}, {"-1", false},
                          {"4294967295", false}, {"99999999999", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sudo_uid.value_or("(unset)"));
        testsupport::ScopedEnv env;
        if (c.sudo_uid)
            env.set("SUDO_UID", *c.sudo_uid);
        else
            env.unset("SUDO_UID");
        const std::vector<uid_t> trusted = cli::sys::system_lookups().trusted;
        const bool holds = std::find(trusted.begin(), trusted.end(), 65534u) != trusted.end();
        EXPECT_EQ(holds, ::geteuid() == 0 && c.trusted_as_root);
        EXPECT_NE(std::find(trusted.begin(), trusted.end(), ::geteuid()), trusted.end());
        EXPECT_NE(std::find(trusted.begin(), trusted.end(), 0u), trusted.end());
    }
}
