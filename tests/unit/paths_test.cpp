#include "sys/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
