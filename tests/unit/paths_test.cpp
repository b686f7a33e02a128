#include "sys/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

TEST(Paths, KeptFromOtherUsersByOwnerAndWriteBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        mode_t mode;  // 0: a link to the folder itself
        uid_t owner;
        bool kept;         // sticky not enough
        bool kept_sticky;  // a sticky folder will do
    };
    const Case cases[] = {
        {"ours, closed", 0755, 0, true, true},
        {"ours, group may write", 0775, 0, false, false},
        {"ours, others may write", 0757, 0, false, false},
        {"ours, sticky and open to all", 01777, 0, false, true},
        {"theirs, closed", 0755, 65534, false, false},
        {"theirs, sticky", 01777, 65534, false, false},
        {"our link", 0, 0, true, true},
        {"their link", 0, 65534, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / c.name;
        if (c.mode == 0) {
            fs::create_symlink(dir.path(), p);
        } else {
            fs::create_directory(p);
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
        ASSERT_EQ(::lchown(p.c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(cli::sys::kept_from_other_users(p, false), c.kept);
        EXPECT_EQ(cli::sys::kept_from_other_users(p, true), c.kept_sticky);
    }
    // A sticky file is no folder whose entries are kept.
    const fs::path file = dir.path() / "file";
    testsupport::write_file(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 01666), 0);
    EXPECT_FALSE(cli::sys::kept_from_other_users(file, true));
    EXPECT_FALSE(cli::sys::kept_from_other_users(dir.path() / "missing", true));
}
