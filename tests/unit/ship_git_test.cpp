// The git helpers of `ship` on real repositories (a bare remote on a local
// path and its clone), with fake `git` programs where git itself cannot be
// made to misbehave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "commands/ship/git.hpp"
#include "git_repo.hpp"
#include "run.hpp"
#include "scoped_env.hpp"

namespace fs = std::filesystem;
namespace ship = cli::commands::ship;
using testsupport::GitWorld;

namespace {

// The tests compare these three texts with the whole of standard error, so an extra line, a
// missing newline or a second warning fails them.
const std::string kAddWarning =
    "warning: could not commit olvy.toml (`git add` failed); commit and push it yourself\n";
const std::string kCommitWarning =
    "warning: could not commit olvy.toml (`git commit` failed); commit and push it yourself\n";
const std::string kPushWarning =
    "warning: could not push the olvy.toml commit (`git push` failed); run `git push` yourself\n";

// Standard output and error of this process, read at the descriptors so that
// nothing buffered in stdio is needed (or flushed) to see what was written.
class Streams {
public:
    // The files are named first and the descriptors swapped second. A test must call finish()
    // before its assertions, or their failure messages land in the capture files.
    explicit Streams(const fs::path& folder) : out_(folder / "fd1"), err_(folder / "fd2") {
        // Text still sitting in stdio buffers from earlier output goes to the real descriptors
        // here. Without the flush it could come out after the swap and be taken for output of the
        // code under test.
        std::fflush(nullptr);
        saved_out_ = swap_in(STDOUT_FILENO, out_);
        saved_err_ = swap_in(STDERR_FILENO, err_);
    }
    // Covers a test that leaves before finish(); after finish() it does nothing.
    ~Streams() { restore(); }
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    // Puts the real descriptors back; gives what was written to 1 and 2.
    std::pair<std::string, std::string> finish() {
        // Restoring comes before reading, so whatever the test prints next reaches the real
        // output. The pair is standard output first, then standard error.
        restore();
        return {testsupport::read_file(out_), testsupport::read_file(err_)};
    }

private:
    static int swap_in(int fd, const fs::path& file) {
        // This duplicate is the only way back to the real descriptor once dup2 has replaced it.
        int saved = ::dup(fd);
        // O_TRUNC matters to the tests that make a new Streams over the same folder for each row:
        // every row starts from an empty file. The close-on-exec flag stays with this descriptor
        // and is not carried over by dup2, so child processes such as git still write into the
        // capture.
        int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(f, fd);
        ::close(f);
        return saved;
    }
    void restore() {
        // A negative value means the descriptors are already back. Without this check the
        // destructor, running after finish(), would act on descriptor numbers already closed and
        // perhaps reused.
        if (saved_out_ < 0) return;
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    fs::path out_, err_;
    // Both stay at -1 except between the constructor and restore(), and both change together, so
    // restore() tests just the first.
    int saved_out_ = -1, saved_err_ = -1;
};

// Gives each test its own repository world and an environment guard set up from it. Members are
// destroyed in reverse order, so the guard goes before the world whose settings it holds.
class ShipGit : public testing::Test {
protected:
    void SetUp() override { world.apply(env); }

    // Asking for the same name again gives the same folder, since create_directories accepts one
    // that exists; several rows share "plain" this way.
    fs::path folder(const std::string& name) const {
        fs::path p = world.root() / name;
        fs::create_directories(p);
        return p;
    }

    // A folder holding only a fake `git`, put first on the search path. The
    // script records its arguments (one per line) and where its standard
    // input comes from, then runs `body`.
    fs::path fake_git(const std::string& body) {
        // The folder is the same on every call: a later call overwrites the script, but "calls"
        // and "stdin" are appended to and keep the records of earlier scripts.
        fs::path bin = folder("fakebin");
        fs::path script = bin / "git";
        // An "==" line closes each recorded call, which tells two calls apart from one with more
        // arguments. readlink inherits the script's standard input, so /proc/self/fd/0 names the
        // file that git was given.
        testsupport::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                            (bin / "calls").string() + "'\necho == >> '" + (bin / "calls").string() +
                                            "'\nreadlink /proc/self/fd/0 >> '" + (bin / "stdin").string() + "'\n" +
                                            body);
        fs::permissions(script, fs::perms::owner_all);
        // The old path stays behind the fake folder because the script itself needs readlink.
        // sys_path() reads the current PATH, so setting it again on a second call would put the
        // same folder in front twice.
        if (!path_set_) env.set("PATH", bin.string() + ":" + sys_path());
        path_set_ = true;
        return bin;
    }

    // The result keeps the newline git prints, so expected subjects end in one.
    std::string head_subject(const fs::path& dir) const {
        return world.git_ok(dir, {"log", "-1", "--format=%s"});
    }

    void write_project_file(const std::string& text = "workspace = \"ws_1\"\napp = \"shop\"\nenvironment = \"prod\"\n") {
        testsupport::write_file(world.src() / "olvy.toml", text);
    }

    static std::string sys_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }

    GitWorld world;
    testsupport::ScopedEnv env;
    bool path_set_ = false;
};

}  // namespace

// Pins the fallback revision on fixed times, with no git involved. Dropping the last four hex
// digits makes the value change once every 65536 ms, about 65 seconds.
TEST(ShipGitClock, SixteenHexDigitsOfMillisecondsCutToTwelve) {
    using namespace std::chrono;
    struct Row {
        system_clock::time_point at;
        const char* expect;
    };
    // 1700000000000 is 0x18bcfe56800, padded to 0000018bcfe56800 and cut to 0000018bcfe5. The
    // third row has eleven digits as well and loses its final 9876.
    const Row rows[] = {
        {system_clock::time_point{}, "000000000000"},
        {system_clock::time_point{milliseconds(1700000000000)}, "0000018bcfe5"},
        {system_clock::time_point{milliseconds(0x7fedcba9876)}, "000007fedcba"},
        // Before 1970 counts as 1970.
        {system_clock::time_point{} - seconds(5), "000000000000"},
    };
    for (const auto& row : rows) EXPECT_EQ(ship::clock_revision(row.at), row.expect);
}

TEST_F(ShipGit, ShaIsWhatGitSaysForHead) {
    world.clone_with_one_commit();
    std::string expected = world.git_ok(world.src(), {"rev-parse", "HEAD"});
    // Forty hex digits and the newline. The newline is removed below because detect_git_sha gives
    // the id without it.
    ASSERT_EQ(expected.size(), 41u);
    expected.pop_back();

    Streams streams(world.root());
    auto sha = ship::detect_git_sha(world.src());
    auto [out, err] = streams.finish();
    ASSERT_TRUE(sha.ok()) << sha.error().chain();
    EXPECT_EQ(*sha, expected);
    EXPECT_EQ(out + err, "");
}

// Each row is a way for git to give no commit id. The call must still succeed, with the clock
// value in place of the id and nothing written to either stream.
TEST_F(ShipGit, ClockValueWhenGitHasNoAnswer) {
    struct Row {
        const char* name;
        std::function<fs::path()> prepare;
    };
    const std::vector<Row> rows = {
        {"outside any repository", [&] { return folder("plain"); }},
        {"a repository without commits",
         [&] {
             fs::path p = folder("empty");
             world.git_ok(p, {"init", "-q"});
             return p;
         }},
        {"no git on the search path",
         [&] {
             // An empty folder as the whole search path. The change is made on the fixture's own
             // guard and lasts until the test ends, so this row has to stay after the one that
             // runs git init.
             env.set("PATH", folder("nobin").string());
             return folder("plain");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path dir = row.prepare();
        Streams streams(world.root());
        // The clock value may step while git is being tried, so it is taken on both sides of the
        // call and either one is accepted.
        std::string before = ship::clock_revision(std::chrono::system_clock::now());
        auto sha = ship::detect_git_sha(dir);
        std::string after = ship::clock_revision(std::chrono::system_clock::now());
        auto [out, err] = streams.finish();
        ASSERT_TRUE(sha.ok()) << sha.error().chain();
        EXPECT_TRUE(*sha == before || *sha == after) << *sha;
        // A present-day time in milliseconds has eleven hex digits, so padding to sixteen leaves
        // five leading zeros. A prefix of five zeros therefore marks a clock value and not a
        // commit id.
        EXPECT_EQ(sha->rfind("00000", 0), 0u) << *sha;
        EXPECT_EQ(out + err, "");
    }
}

TEST_F(ShipGit, OnlyAnIdOfSevenOrMoreHexDigitsIsAccepted) {
    struct Row {
        const char* printed;
        const char* result;  // the id, or the error
        bool ok;
    };
    // The text becomes the format of the shell's printf, so a doubled backslash here ends up as a
    // newline in git's output. "abc123" fails with six digits and "deadbeeg" fails on its last
    // letter. "ABCdef0" passes with exactly seven, keeping its case and losing the space around
    // it.
    const Row rows[] = {
        {"abc123", "git rev-parse returned unexpected output: abc123", false},
        {"  deadbeeg\\n", "git rev-parse returned unexpected output: deadbeeg", false},
        {"", "git rev-parse returned unexpected output: ", false},
        {"  ABCdef0\\n\\n", "ABCdef0", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.printed);
        fs::path bin = fake_git(std::string("printf '") + row.printed + "'\n");
        // The record is appended to, so it is dropped to compare this row's single call alone. The
        // "stdin" record is kept and checked once after the loop, with one line per row.
        fs::remove(bin / "calls");
        // The folder need not exist, as the fake git never enters it. The space in its name shows
        // that the path travels as one argument.
        auto sha = ship::detect_git_sha(world.root() / "some dir");
        if (row.ok) {
            ASSERT_TRUE(sha.ok()) << sha.error().chain();
            EXPECT_EQ(*sha, row.result);
        } else {
            ASSERT_FALSE(sha.ok());
            EXPECT_EQ(sha.error().chain(), row.result);
        }
        EXPECT_EQ(testsupport::read_file(bin / "calls"), "-C\n" + (world.root() / "some dir").string() + "\nrev-parse\nHEAD\n==\n");
    }
    EXPECT_EQ(testsupport::read_file(world.root() / "fakebin" / "stdin"), "/dev/null\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(ShipGit, RemoteUrlOfOriginOnly) {
    world.clone_with_one_commit();
    EXPECT_EQ(ship::detect_git_remote_url_optional(world.src()), world.remote().string());

    // A repository whose one remote has another name gives no URL, the same answer as a folder
    // that is no repository.
    fs::path lone = folder("lone");
    world.git_ok(lone, {"init", "-q"});
    world.git_ok(lone, {"remote", "add", "upstream", world.remote().string()});
    EXPECT_EQ(ship::detect_git_remote_url_optional(lone), std::nullopt);
    EXPECT_EQ(ship::detect_git_remote_url_optional(folder("plain")), std::nullopt);
}

TEST_F(ShipGit, CommitsAndPushesTheProjectFileAloneLeavingOtherStagedWork) {
    world.clone_with_one_commit();
    testsupport::write_file(world.src() / "notes.txt", "staged, not mine to commit\n");
    // Staged before the call, so a commit of the whole index would sweep it in. The checks below
    // look for it in both places: absent from the new commit, still in the index.
    world.git_ok(world.src(), {"add", "notes.txt"});
    write_project_file();

    Streams streams(world.root());
    ship::commit_and_push_olvy_toml(world.src());
    auto [out, err] = streams.finish();
    EXPECT_EQ(out + err, "");

    EXPECT_EQ(head_subject(world.src()), "chore: add olvy.toml\n");
    // The empty format drops the commit header and leaves the names of the changed files.
    EXPECT_EQ(world.git_ok(world.src(), {"show", "--name-only", "--format=", "HEAD"}), "olvy.toml\n");
    EXPECT_EQ(world.git_ok(world.src(), {"diff", "--cached", "--name-only"}), "notes.txt\n");
    // Equal commit lists show that the push arrived; the two checks after this one read the
    // content from the bare remote itself.
    EXPECT_EQ(world.commits(world.remote(), "main"), world.commits(world.src(), "HEAD"));
    EXPECT_EQ(world.git_ok(world.remote(), {"ls-tree", "--name-only", "main"}), "README\nolvy.toml\n");
    EXPECT_EQ(world.git_ok(world.remote(), {"show", "main:olvy.toml"}),
              "workspace = \"ws_1\"\napp = \"shop\"\nenvironment = \"prod\"\n");
}

TEST_F(ShipGit, AnUnchangedFileIsNeitherCommittedNorPushed) {
    world.clone_with_one_commit();
    write_project_file();
    // Committed and pushed by hand, so the index, HEAD and the remote agree on the file before the
    // call.
    world.git_ok(world.src(), {"add", "olvy.toml"});
    world.git_ok(world.src(), {"commit", "-q", "-m", "by hand"});
    world.git_ok(world.src(), {"push", "-q"});
    // Unrelated staged work must not make the unchanged file look changed.
    testsupport::write_file(world.src() / "notes.txt", "staged\n");
    world.git_ok(world.src(), {"add", "notes.txt"});
    // Both histories are recorded before the call, so a new local commit and a push would each
    // show up on their own.
    const auto local = world.commits(world.src(), "HEAD");
    const auto remote = world.commits(world.remote(), "main");

    Streams streams(world.root());
    ship::commit_and_push_olvy_toml(world.src());
    auto [out, err] = streams.finish();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(world.commits(world.src(), "HEAD"), local);
    EXPECT_EQ(world.commits(world.remote(), "main"), remote);
    EXPECT_EQ(world.git_ok(world.src(), {"diff", "--cached", "--name-only"}), "notes.txt\n");
}

TEST_F(ShipGit, RefusedCommitOrPushIsReportedOnce) {
    struct Row {
        const char* name;
        bool hook_on_remote;  // else a pre-commit hook in the clone
        std::string warning;
        bool committed;
    };
    const Row rows[] = {
        {"pre-commit refuses", false, kCommitWarning, false},
        {"pre-receive refuses", true, kPushWarning, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own world and guard, so a hook or a commit from one row cannot affect
        // the next.
        GitWorld fresh;
        testsupport::ScopedEnv scoped;
        fresh.apply(scoped);
        fresh.clone_with_one_commit();
        // A bare repository keeps its hooks directly in its folder, a clone keeps them under .git,
        // hence the two different paths.
        if (row.hook_on_remote)
            GitWorld::add_hook(fresh.remote(), "pre-receive", "echo refused >&2\nexit 1\n");
        else
            GitWorld::add_hook(fresh.src() / ".git", "pre-commit", "echo refused >&2\nexit 1\n");
        testsupport::write_file(fresh.src() / "olvy.toml", "app = \"shop\"\n");
        const auto local = fresh.commits(fresh.src(), "HEAD");
        const auto remote = fresh.commits(fresh.remote(), "main");

        Streams streams(fresh.root());
        ship::commit_and_push_olvy_toml(fresh.src());
        auto [out, err] = streams.finish();
        EXPECT_EQ(out, "");
        // The hook's own "refused" must not come through: standard error holds the one warning and
        // nothing else.
        EXPECT_EQ(err, row.warning);
        // A refused push does not undo the commit, so the clone is one commit ahead while the
        // remote stays as it was. A refused commit leaves both unchanged.
        EXPECT_EQ(fresh.commits(fresh.src(), "HEAD").size(), local.size() + (row.committed ? 1 : 0));
        EXPECT_EQ(fresh.commits(fresh.remote(), "main"), remote);
    }
}

TEST_F(ShipGit, AFailedAddWarnsOnlyInsideAWorkTree) {
    struct Row {
        const char* name;
        // Gives the source folder; may change PATH through the row's guard.
        std::function<fs::path(testsupport::ScopedEnv&)> prepare;
        // Empty means that the step must fail without a word.
        std::string warning;
    };
    // Runs the real git, so a row has to call it before it changes PATH.
    auto repository = [&](const std::string& name) {
        fs::path p = folder(name);
        world.git_ok(p, {"init", "-q"});
        testsupport::write_file(p / "olvy.toml", "app = \"a\"\n");
        return p;
    };
    const std::vector<Row> rows = {
        {"a plain folder",
         [&](testsupport::ScopedEnv&) {
             fs::path p = folder("plain");
             testsupport::write_file(p / "olvy.toml", "app = \"a\"\n");
             return p;
         },
         ""},
        {"no git on the search path",
         [&](testsupport::ScopedEnv& row_env) {
             fs::path p = repository("repo");
             row_env.set("PATH", folder("nobin").string());
             return p;
         },
         ""},
        {"a git that cannot be run",
         [&](testsupport::ScopedEnv& row_env) {
             fs::path bin = folder("badbin");
             // The file is there but has no execute permission, so starting it fails for another
             // reason than git being absent. That case warns even though the folder is not a
             // repository.
             testsupport::write_file(bin / "git", "#!/bin/sh\nexit 0\n");
             fs::permissions(bin / "git", fs::perms::owner_read | fs::perms::owner_write);
             row_env.set("PATH", bin.string());
             return folder("plain");
         },
         kAddWarning},
        {"the repository ignores the file",
         [&](testsupport::ScopedEnv&) {
             // git add exits with an error for an ignored path but prints no "fatal:" line, so the
             // warning carries no reason.
             fs::path p = repository("ignoring");
             testsupport::write_file(p / ".gitignore", "olvy.toml\n");
             return p;
         },
         kAddWarning},
        // Another user's repository, as git words it: its fatal line, cleaned.
        {"a repository git refuses",
         [&](testsupport::ScopedEnv& row_env) {
             fs::path bin = folder("refusing");
             // Of the four lines written here only the fatal one is quoted, without its "fatal: "
             // prefix and without the colour sequence inside the path. The warning before it and
             // the advice after it are left out.
             testsupport::write_file(bin / "git", "#!/bin/sh\necho 'warning: ignoring x' >&2\n"
                                                  "printf \"fatal: detected dubious ownership in repository at "
                                                  "'/r\\033[31m'\\nTo add an exception...\\n\" >&2\nexit 128\n");
             fs::permissions(bin / "git", fs::perms::owner_all);
             row_env.set("PATH", bin.string());
             return folder("plain");
         },
         "warning: could not commit olvy.toml (`git add` failed: detected dubious ownership in repository at "
         "'/r'); commit and push it yourself\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row so that a changed PATH ends with the row; the row after the
        // unrunnable git needs the real one again.
        testsupport::ScopedEnv row_env;
        fs::path dir = row.prepare(row_env);
        Streams streams(world.root());
        ship::commit_and_push_olvy_toml(dir);
        auto [out, err] = streams.finish();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, row.warning);
    }
}

TEST_F(ShipGit, ExactCommandsAndStreamsOfTheCommitSteps) {
    // Every step answers "go on" (diff: something is staged) and writes to
    // both streams; only diff's words may reach ours.
    fs::path bin = fake_git("echo \"$3 out\"\necho \"$3 err\" >&2\n[ \"$3\" = diff ] && exit 1\nexit 0\n");
    // Never created, since the fake git does not look at it; the space checks that the path stays
    // one argument in all four calls.
    fs::path dir = world.root() / "src dir";
    const fs::path input = world.root() / "operator-input";
    testsupport::write_file(input, "");

    int saved_in = ::dup(STDIN_FILENO);
    // Standard input becomes a file with a known path, so the "stdin" record tells a step that
    // inherits it from one that is given /dev/null.
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(in, STDIN_FILENO);
    ::close(in);
    Streams streams(world.root());
    ship::commit_and_push_olvy_toml(dir);
    auto [out, err] = streams.finish();
    ::dup2(saved_in, STDIN_FILENO);
    ::close(saved_in);

    const std::string d = dir.string();
    // Pins the order as well as the arguments. Both diff and commit name the file after "--",
    // which keeps other staged work out of the decision and out of the commit.
    EXPECT_EQ(testsupport::read_file(bin / "calls"),
              "-C\n" + d + "\nadd\nolvy.toml\n==\n"
              "-C\n" + d + "\ndiff\n--cached\n--quiet\n--\nolvy.toml\n==\n"
              "-C\n" + d + "\ncommit\n-m\nchore: add olvy.toml\n--\nolvy.toml\n==\n"
              "-C\n" + d + "\npush\n==\n");
    // One line per call in the same order: the second, diff, inherits the input and the other
    // three read /dev/null.
    EXPECT_EQ(testsupport::read_file(bin / "stdin"), "/dev/null\n" + input.string() + "\n/dev/null\n/dev/null\n");
    EXPECT_EQ(out, "diff out\n");
    EXPECT_EQ(err, "diff err\n");
}

// git passes over some files named to `git add` without a word and with
// exit 0; a linked-to file it left out is said, and nothing is committed.
TEST_F(ShipGit, ALinkedToFileGitDidNotTakeIsSaid) {
    struct Row {
        const char* name;
        std::string file;  // where olvy.toml leads, committed before as "old"
        std::function<void(const GitWorld&, const fs::path& src)> prepare;  // after that commit
        std::string warning;
    };
    auto warning = [](const std::string& why) {
        return "warning: could not commit olvy.toml (`git add` failed: " + why + "); commit and push it yourself\n";
    };
    const std::vector<Row> rows = {
        {"a plain folder", "deploy/olvy.toml", [](const GitWorld&, const fs::path&) {}, ""},
        {"a nested repository", "sub/olvy.toml",
         [](const GitWorld& w, const fs::path& src) {
             // With --cached the file leaves the index and stays on disk. Once "sub" is a
             // repository of its own, the outer one no longer takes files from inside it.
             w.git_ok(src, {"rm", "-q", "--cached", "sub/olvy.toml"});
             w.git_ok(src, {"commit", "-q", "-m", "unpin"});
             w.git_ok(src / "sub", {"init", "-q"});
         },
         warning("`sub/olvy.toml` is not part of this repository")},
        {"a file git is told is unchanged", "deploy/olvy.toml",
         [](const GitWorld& w, const fs::path& src) {
             // With this mark git does not look at the file for changes, so the later edit is not
             // staged although the add succeeds.
             w.git_ok(src, {"update-index", "--assume-unchanged", "deploy/olvy.toml"});
         },
         warning("`deploy/olvy.toml` was not staged")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GitWorld fresh;
        testsupport::ScopedEnv scoped;
        fresh.apply(scoped);
        fresh.clone_with_one_commit();
        const fs::path src = fresh.src();
        fs::create_directories((src / row.file).parent_path());
        testsupport::write_file(src / row.file, "app = \"old\"\n");
        // The target is relative and is resolved from the folder of the link, which is the root of
        // the clone.
        fs::create_symlink(row.file, src / "olvy.toml");
        fresh.git_ok(src, {"add", "olvy.toml", row.file});
        fresh.git_ok(src, {"commit", "-q", "-m", "pin"});
        row.prepare(fresh, src);
        // Pushed after prepare, which may have added a commit of its own. Clone and remote are
        // then level before the call, and the comparison at the end holds for rows with and
        // without a new commit.
        fresh.git_ok(src, {"push", "-q"});
        // The edit goes to the target, so the link itself has no change to commit.
        testsupport::write_file(src / row.file, "app = \"shop\"\n");
        const auto local = fresh.commits(src, "HEAD");

        Streams streams(fresh.root());
        ship::commit_and_push_olvy_toml(src);
        auto [out, err] = streams.finish();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, row.warning);
        const bool committed = row.warning.empty();
        EXPECT_EQ(fresh.commits(src, "HEAD").size(), local.size() + (committed ? 1 : 0));
        EXPECT_EQ(fresh.commits(fresh.remote(), "main"), fresh.commits(src, "HEAD"));
        if (committed) {
            // Read by its real path, because what git stores for the link is the target's name and
            // not the text.
            EXPECT_EQ(fresh.git_ok(src, {"show", "HEAD:" + row.file}), "app = \"shop\"\n");
        }
    }
}
