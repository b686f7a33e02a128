// The project file reader: upward search, the three trimmed values, and
// failures that hide the file instead of ending the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

#include "project_toml.hpp"
#include "run.hpp"

namespace fs = std::filesystem;

namespace {

using namespace cli::project_toml;

// A tree parent/child in a temporary folder; the test runs inside `child`.
class ProjectTree : public testing::Test {
protected:
    // The loop climbs from parent_ to the root, which is its own parent_path and so ends the walk.
    // child_ needs no look, since it is freshly made and empty.
    void SetUp() override {
        previous_ = fs::current_path();
        // canonical() resolves links in the temporary path itself. The expected messages below are
        // built from these paths and compared as text with resolved targets, so an unresolved
        // prefix would make them differ.
        parent_ = fs::canonical(tmp_.path()) / "parent";
        child_ = parent_ / "child";
        fs::create_directories(child_);
        fs::current_path(child_);
        for (fs::path p = parent_; p != p.parent_path(); p = p.parent_path())
            if (fs::exists(p / "olvy.toml")) stray_ = true;
    }
    // The working folder belongs to the whole process, so it must be put back for later tests.
    // TearDown runs before the fixture's members are destroyed, so the process has left the tree
    // by the time tmp_ goes.
    void TearDown() override { fs::current_path(previous_); }

    static void write(const fs::path& dir, const std::string& text) { testsupport::write_file(dir / "olvy.toml", text); }

    struct Seen {
        std::optional<std::string> workspace, app, environment;
    };
    static Seen seen() { return {workspace_from_current_dir(), app_from_current_dir(), environment_from_current_dir()}; }

    testsupport::TempDir tmp_;
    fs::path previous_, parent_, child_;
    // True when a file above the test tree would be found by the upward search. It matters only to
    // the test that expects no file, because a nearer file wins in the others.
    bool stray_ = false;
};

TEST_F(ProjectTree, NoFileAnywhereGivesNothing) {
    if (stray_) GTEST_SKIP() << "an olvy.toml above the temporary folder";
    // The result has two layers: ok() says the search itself worked, and the empty optional inside
    // says it found no file. Absence is therefore not an error.
    auto loaded = load_from_current_dir();
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->has_value());
    Seen s = seen();
    EXPECT_EQ(s.workspace, std::nullopt);
    EXPECT_EQ(s.app, std::nullopt);
    EXPECT_EQ(s.environment, std::nullopt);
}

TEST_F(ProjectTree, FoundInTheParentAndTrimmed) {
    // The doubled backslash puts the two characters \t into the file, and TOML turns them into a
    // tab. The blank app must come out as no value, and the extra key and table must not make the
    // load fail.
    write(parent_, "workspace = \"  ws_1 \\t\"\napp = \"   \"\nenvironment = \"prod\"\naddons = [{ kind = \"redis\" }]\n\n"
                   "[extra]\nkey = 5\n");
    auto loaded = load_from_current_dir();
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->workspace, "  ws_1 \t");  // the record keeps the text as written
    Seen s = seen();
    EXPECT_EQ(s.workspace, "ws_1");
    EXPECT_EQ(s.app, std::nullopt);
    EXPECT_EQ(s.environment, "prod");
}

TEST_F(ProjectTree, NearestFileWinsAndIsReadAnewEachTime) {
    write(parent_, "workspace = \"parent\"\napp = \"parent-app\"\n");
    // The child's file leaves out app while the parent's sets it, so a reader that fell back key
    // by key would return "parent-app".
    write(child_, "workspace = \"child\"\n");
    EXPECT_EQ(workspace_from_current_dir(), "child");
    EXPECT_EQ(app_from_current_dir(), std::nullopt);  // no merging with the parent's file
    // Rewriting the file within one process would expose a value cached from the first read.
    write(child_, "workspace = \"changed\"\n");
    EXPECT_EQ(workspace_from_current_dir(), "changed");
}

TEST_F(ProjectTree, NonStringValueMakesTheWholeFileUnreadable) {
    write(child_, "workspace = \"ws\"\napp = 5\n");
    // The workspace line is valid by itself, but the integer in app rejects the file as a whole,
    // so no field survives.
    EXPECT_EQ(workspace_from_current_dir(), std::nullopt);
    auto loaded = load_from_current_dir();
    ASSERT_FALSE(loaded.ok());
    // rfind with position 0 can match only at the start, which makes this a starts-with check. The
    // wording after the prefix is left open.
    EXPECT_EQ(loaded.error().chain().rfind("failed to parse " + (child_ / "olvy.toml").string() + ": ", 0), 0u)
        << loaded.error().chain();
    EXPECT_NE(loaded.error().chain().find("app"), std::string::npos);
}

TEST_F(ProjectTree, BrokenNearerFileHidesAGoodOneFurtherUp) {
    struct Case {
        const char* title;
        std::function<void(const fs::path&)> make;
        std::string prefix;
    };
    const std::string near = (child_ / "olvy.toml").string();
    // A file whose text is bad TOML fails at parsing. A lone 0xE9 byte before the closing quote is
    // not valid UTF-8, and a folder has no text at all, so both of these fail earlier, at reading.
    const Case cases[] = {
        {"malformed", [](const fs::path& d) { write(d, "workspace = \"unterminated\n"); }, "failed to parse " + near + ": "},
        {"not utf-8", [](const fs::path& d) { write(d, "workspace = \"caf\xe9\"\n"); }, "failed to read " + near + ": "},
        {"a folder", [](const fs::path& d) { fs::create_directory(d / "olvy.toml"); }, "failed to read " + near + ": "},
    };
    // If the search skipped an unusable file and went on upward, the readers would return "good"
    // instead of nothing.
    write(parent_, "workspace = \"good\"\n");
    for (const Case& c : cases) {
        // remove_all copes with whatever the previous case left, be it a file, a folder or, on the
        // first pass, nothing.
        fs::remove_all(child_ / "olvy.toml");
        c.make(child_);
        EXPECT_EQ(workspace_from_current_dir(), std::nullopt) << c.title;
        auto loaded = load_from_current_dir();
        ASSERT_FALSE(loaded.ok()) << c.title;
        const std::string shown = loaded.error().chain();
        EXPECT_EQ(shown.rfind(c.prefix, 0), 0u) << c.title << ": " << shown;
        // Strictly longer than the prefix means that some reason follows the colon.
        EXPECT_GT(shown.size(), c.prefix.size()) << c.title << ": the reason is missing";
    }
}

TEST_F(ProjectTree, ParseErrorNamesLineAndColumn) {
    write(child_, "app = \"a\"\napp = \"b\"\n");
    auto loaded = load_from_current_dir();
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().chain().find("(line 2, column"), std::string::npos) << loaded.error().chain();
}

// A repository's file nested past the bound is refused as unparsable, never
// handed to the TOML library; at the bound it reads.
TEST_F(ProjectTree, DeeplyNestedFileIsRefused) {
    // Builds a table header with the given number of dotted parts, each one level deeper:
    // header(3) gives "[a.a.a]".
    auto header = [](int parts) {
        std::string h = "[a";
        for (int i = 1; i < parts; ++i) h += ".a";
        return h + "]\n";
    };
    write(child_, "app = \"shop\"\n" + header(64));
    EXPECT_EQ(app_from_current_dir(), "shop");

    for (int parts : {65, 50000}) {
        write(child_, "app = \"shop\"\n" + header(parts));
        auto loaded = load_from_current_dir();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().chain(), "failed to parse " + (child_ / "olvy.toml").string() +
                                              ": tables and arrays nested more than 64 levels deep (line 2, column 1)");
        EXPECT_EQ(app_from_current_dir(), std::nullopt);
    }
}

TEST_F(ProjectTree, VanishedCurrentDirectory) {
    fs::path gone = parent_ / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    // Linux allows removing the folder a process stands in; asking for the current path then fails
    // with ENOENT, which is error 2 in the message.
    fs::remove(gone);
    auto loaded = load_from_current_dir();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().chain(), "failed to read current directory: No such file or directory (os error 2)");
    EXPECT_EQ(workspace_from_current_dir(), std::nullopt);
}

// The runs that rewrite the file follow a link only to a file within the
// folder holding it and outside its `.git`, judged on the resolved paths;
// the readers follow it anywhere.
TEST_F(ProjectTree, ALinkOutOfItsFolderOrIntoGitIsRefusedForRewritingOnly) {
    const fs::path link = child_ / "olvy.toml";
    fs::create_directories(child_ / "conf");
    testsupport::write_file(child_ / "conf" / "real.toml", "app = \"in\"\n");
    testsupport::write_file(parent_ / "outside.toml", "app = \"out\"\n");
    // A relative link target is resolved from the folder holding the link, so "conf" means
    // child_/conf wherever the process stands.
    fs::create_directory_symlink("conf", child_ / "inner");
    fs::create_directory_symlink(parent_, child_ / "up");
    fs::create_symlink("conf/real.toml", child_ / "hop-in");
    fs::create_symlink("../outside.toml", child_ / "hop-out");
    fs::create_directories(child_ / ".git" / "info");
    testsupport::write_file(child_ / ".git" / "info" / "exclude", "*.log\n");
    fs::create_directory_symlink(".git/info", child_ / "gitinfo");
    const std::string in_git = "inside the `.git` folder of the folder that holds it";
    // One link to try. An empty refused_to means the link is allowed, and where is then unused;
    // rows leading outside rely on its default, while those into .git pass in_git.
    struct Row {
        const char* what;
        fs::path target;                     // what the link holds
        std::optional<fs::path> refused_to;  // where it leads, when refused
        std::string where = "outside the folder that holds it";
    };
    // Spelling alone does not decide: "up/outside.toml" looks inside, but up resolves to parent_,
    // so it is refused. Missing targets are judged too. The .git name counts at any depth and in
    // any letter case, as conf/.GIT shows, but only as a whole name, so .gitignore passes.
    const Row rows[] = {
        {"a file within", "conf/real.toml", std::nullopt},
        {"absolute, within", child_ / "conf" / "real.toml", std::nullopt},
        {"through a folder link within", "inner/real.toml", std::nullopt},
        {"a chain within", "hop-in", std::nullopt},
        {"missing, within", "conf/new.toml", std::nullopt},
        {"the folder itself (the read reports it)", ".", std::nullopt},
        {"a loop (the read reports it)", "olvy.toml", std::nullopt},
        {"the parent's file", "../outside.toml", parent_ / "outside.toml"},
        {"absolute, outside", parent_ / "outside.toml", parent_ / "outside.toml"},
        {"through a folder link leading out", "up/outside.toml", parent_ / "outside.toml"},
        {"out and back by name", "conf/../../outside.toml", parent_ / "outside.toml"},
        {"a chain leading out", "hop-out", parent_ / "outside.toml"},
        {"missing, outside", "../new.toml", parent_ / "new.toml"},
        {"missing, in a missing folder outside", "../gone/new.toml", parent_ / "gone" / "new.toml"},
        {"git's exclude list", ".git/info/exclude", child_ / ".git" / "info" / "exclude", in_git},
        {"absolute, into .git", child_ / ".git" / "config", child_ / ".git" / "config", in_git},
        {"through a folder link into .git", "gitinfo/exclude", child_ / ".git" / "info" / "exclude", in_git},
        {"missing, in .git", ".git/new", child_ / ".git" / "new", in_git},
        {"missing, in a missing folder of .git", ".git/hooks/pre-commit", child_ / ".git" / "hooks" / "pre-commit", in_git},
        {".git itself", ".git", child_ / ".git", in_git},
        {"a nested clone's .git", "conf/.GIT/config", child_ / "conf" / ".GIT" / "config", in_git},
        {"a name that only starts like it", "conf/.gitignore", std::nullopt},
    };
    for (const Row& row : rows) {
        // Removes the link itself, not what it points to, so the shared targets last through all
        // rows.
        fs::remove(link);
        fs::create_symlink(row.target, link);
        const cli::Status checked = refuse_link_out_of_folder(link);
        if (!row.refused_to) {
            EXPECT_TRUE(checked.ok()) << row.what << ": " << checked.error().chain();
            continue;
        }
        ASSERT_FALSE(checked.ok()) << row.what;
        EXPECT_EQ(checked.error().chain(), std::string("`") + link.native() + "` is a symbolic link to `" + row.refused_to->native() +
                                               "`, " + row.where + "; replace the link with a file")
            << row.what;
        // Judging a link to a missing file must not create that file.
        EXPECT_FALSE(fs::exists(parent_ / "new.toml")) << row.what;
    }
    EXPECT_FALSE(fs::exists(child_ / ".git" / "new"));

    // What a commit of the rewritten file records: where an allowed link
    // leads, from the folder, links resolved.
    const std::pair<fs::path, std::optional<fs::path>> leads[] = {
        {"conf/real.toml", "conf/real.toml"},  {child_ / "conf" / "real.toml", "conf/real.toml"},
        {"inner/real.toml", "conf/real.toml"}, {"hop-in", "conf/real.toml"},
        {"conf/new.toml", "conf/new.toml"},    {".", std::nullopt},
        {"olvy.toml", std::nullopt},           {"hop-out", std::nullopt},
        {".git/info/exclude", std::nullopt},
    };
    // The answer is the final file, not the next hop: "hop-in" gives conf/real.toml, and an
    // absolute target comes back relative to the folder. The folder itself, a loop and refused
    // targets give nothing.
    for (const auto& [target, relative] : leads) {
        fs::remove(link);
        fs::create_symlink(target, link);
        EXPECT_EQ(link_target_within_folder(link), relative) << target;
    }
    // The last link leads to .git/info/exclude, and opening a path for writing follows links, so
    // it has to go before a plain file is written here.
    fs::remove(link);
    write(child_, "app = \"plain\"\n");
    EXPECT_EQ(link_target_within_folder(link), std::nullopt);

    // A relative path is judged from the working folder and named as given.
    fs::remove(link);
    fs::create_symlink("../outside.toml", link);
    const cli::Status relative = refuse_link_out_of_folder("olvy.toml");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().chain().rfind("`olvy.toml` is a symbolic link to `" + (parent_ / "outside.toml").string(), 0),
              0u)
        << relative.error().chain();
    // The same link just refused for rewriting still serves the readers, which get the parent's
    // outside.toml.
    EXPECT_EQ(app_from_current_dir(), "out");

    // No link: nothing to judge.
    fs::remove(link);
    // Checked first with nothing at the path, then with an ordinary file there.
    EXPECT_TRUE(refuse_link_out_of_folder(link).ok());
    write(child_, "app = \"plain\"\n");
    EXPECT_TRUE(refuse_link_out_of_folder(link).ok());
}

// Trimming covers Unicode spaces as well as ASCII ones: U+3000 and U+00A0 take several bytes in
// UTF-8 and must go whole. The space inside "ws 1" stays, and text that is empty after trimming
// equals no value.
TEST(ProjectTomlNormalize, TrimsAndDropsBlank) {
    EXPECT_EQ(normalize(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize(std::string("")), std::nullopt);
    EXPECT_EQ(normalize(std::string(" \t\u3000")), std::nullopt);
    EXPECT_EQ(normalize(std::string("\u00a0ws 1\n")), "ws 1");
}

}  // namespace
