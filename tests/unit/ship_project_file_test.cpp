// `ship`'s olvy.toml on real files: what loads as no file, the read and parse
// errors, the bytes a save writes, what it keeps of the old file, and how the
// write treats modes, links and failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>
#include <toml++/toml.h>

#include "commands/ship/project_file.hpp"
#include "fd_capture.hpp"
#include "output/color.hpp"
#include "run.hpp"
#include "sys/atomic_file.hpp"

namespace fs = std::filesystem;

namespace {

using cli::commands::ship::OlvyToml;

// Goes through the same colour switch as the program's own output, so the expected line matches
// whether or not the test run has colour enabled. Only the word "wrote" is painted; the colon,
// path and newline stay plain.
std::string wrote_line(const std::string& shown_path) {
    return cli::output::color::paint_if(cli::output::color::enabled(), "wrote", "36") + ": " + shown_path + "\n";
}

// Gives each test a new src folder inside its own temporary folder. file_ is only a path at first,
// so a test starts without an olvy.toml and creates the one it needs.
class OlvyTomlFile : public testing::Test {
protected:
    void SetUp() override {
        // Links in the temporary path are resolved first, so dir_ and file_ are absolute paths
        // without links. The name src matters too: ModeAndLinkAreKept makes a link that goes up
        // one folder and comes back through it.
        dir_ = fs::canonical(tmp_.path()) / "src";
        fs::create_directories(dir_);
        file_ = dir_ / "olvy.toml";
    }
    void TearDown() override {
        // The fault set by FailedWriteLeavesTheOldFile would otherwise stay in place for later
        // tests in the same process. Clearing it here also covers a test that returns early from a
        // failed ASSERT.
        cli::sys::set_atomic_write_fault(nullptr);
        // An empty previous_ means enter was not called. The way back is taken before tmp_ is
        // destroyed, so the process does not stand in a folder that is about to go.
        if (!previous_.empty()) fs::current_path(previous_);
    }
    void enter(const fs::path& where) {
        // Only the first call records the folder, so TearDown returns to the starting point even
        // after several calls.
        if (previous_.empty()) previous_ = fs::current_path();
        fs::current_path(where);
    }
    void write(const std::string& text) const { testsupport::write_file(file_, text); }

    // Saves with standard output caught; returns the result and what was printed.
    std::pair<cli::Status, std::string> save(const OlvyToml& record, const fs::path& dir) const {
        // The capture begins before the save and is finished right after it, so the string holds
        // what that one call printed and no test messages.
        testsupport::FdCapture out;
        cli::Status saved = OlvyToml::save(record, dir);
        return {std::move(saved), out.finish().out};
    }

    // What the folder holds: a save leaves nothing but the file.
    size_t entries() const {
        // Counts direct entries, hidden ones included, without going into subfolders. A result of
        // 1 therefore means that olvy.toml stands alone and no temporary copy is left.
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    testsupport::TempDir tmp_;
    fs::path dir_, file_, previous_;
};

// An empty error_prefix marks a row that must load, and its record is then the whole expected
// result: nullopt stands for "no file", which is also what a dangling link and a link loop give.
TEST_F(OlvyTomlFile, LoadReadsTheThreeKeysOrSaysWhyNot) {
    struct Row {
        const char* title;
        std::function<void(const fs::path&)> make;  // given the olvy.toml path
        std::optional<OlvyToml> record;             // when it loads
        std::string error_prefix;                   // when it fails
        // The empty default is found at once in any message at least as long as the prefix, so
        // rows without this field check the prefix alone.
        std::string error_also = "";                // somewhere after it
    };
    // The inner lambda copies t because it runs later, in the loop, when the outer call and its
    // argument are gone.
    auto text = [](std::string t) { return [t](const fs::path& p) { testsupport::write_file(p, t); }; };
    // Record fields are given in the order workspace, app, environment. An empty workspace must
    // load as an empty string, not as absent, and the blanks in " prod " must survive.
    const Row rows[] = {
        {"missing", [](const fs::path&) {}, std::nullopt, ""},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere.toml", p); }, std::nullopt, ""},
        {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, std::nullopt, ""},
        {"only app", text("app = \"shop-api\"\n"), OlvyToml{std::nullopt, "shop-api", std::nullopt}, ""},
        {"kept as written, other keys skipped",
         text("environment = \" prod \"\nworkspace = \"\"\napp = \"a\"\nregion = 5\n\n[[addons]]\nkind = \"redis\"\n"),
         OlvyToml{"", "a", " prod "}, ""},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt,
         "failed to read olvy.toml: Is a directory (os error 21)"},
        {"not utf-8", text("app = \"caf\xe9\"\n"), std::nullopt,
         "failed to read olvy.toml: stream did not contain valid UTF-8"},
        {"app a number", text("workspace = \"ws\"\napp = 5\n"), std::nullopt,
         "failed to parse olvy.toml: invalid type for `app`: expected a string (line 2"},
        {"key twice", text("app = \"a\"\napp = \"b\"\n"), std::nullopt, "failed to parse olvy.toml: ",
         "(line 2, column"},
    };
    for (const Row& row : rows) {
        // The previous row may have left a file, a folder or a link. remove_all handles all three,
        // takes a link away without following it, and accepts a path that does not exist.
        fs::remove_all(file_);
        row.make(file_);
        testsupport::FdCapture out;
        auto loaded = OlvyToml::load(dir_);
        // Loading must be silent, for failures as well: the error travels in the result and is not
        // printed.
        EXPECT_EQ(out.finish().out, "") << row.title;
        if (row.error_prefix.empty()) {
            ASSERT_TRUE(loaded.ok()) << row.title << ": " << loaded.error().chain();
            EXPECT_EQ(*loaded, row.record) << row.title;
        } else {
            ASSERT_FALSE(loaded.ok()) << row.title;
            const std::string shown = loaded.error().chain();
            // With position 0, rfind can match only at the very start, which makes this a "starts
            // with" check.
            EXPECT_EQ(shown.rfind(row.error_prefix, 0), 0u) << row.title << ": " << shown;
            // The search starts behind the prefix, so the extra text cannot be matched by words
            // inside the prefix itself.
            EXPECT_NE(shown.find(row.error_also, row.error_prefix.size()), std::string::npos) << row.title << ": " << shown;
        }
    }
}

TEST_F(OlvyTomlFile, NewFileHoldsThePresentFieldsInOrder) {
    struct Row {
        const char* title;
        OlvyToml record;
        std::string dir;  // relative to the temporary folder, which is the current directory
        std::string bytes;
        std::string shown;
    };
    // The folder is used with its raw name while the printed path is cleaned: the byte E9 alone is
    // not UTF-8 and shows as U+FFFD, and the escape sequence ESC[2J disappears, leaving "evil".
    // The trailing slash in the third row must not turn into two.
    const Row rows[] = {
        {"three fields, current directory", {"ws_1", "shop-api", "prod"}, ".",
         "workspace = \"ws_1\"\napp = \"shop-api\"\nenvironment = \"prod\"\n", "./olvy.toml"},
        {"no environment", {"ws_1", "shop-api", std::nullopt}, "two",
         "workspace = \"ws_1\"\napp = \"shop-api\"\n", "two/olvy.toml"},
        {"app alone, a folder name that is not UTF-8", {std::nullopt, "a", std::nullopt}, "caf\xe9/",
         "app = \"a\"\n", "caf\xEF\xBF\xBD/olvy.toml"},
        {"a folder name holding a terminal escape", {std::nullopt, "b", std::nullopt}, "ev\x1b[2Jil",
         "app = \"b\"\n", "evil/olvy.toml"},
    };
    // The rows name relative folders, so the current directory has to be the temporary one before
    // any of them is created or saved to.
    enter(dir_);
    for (const Row& row : rows) {
        fs::create_directories(row.dir);
        auto [saved, out] = save(row.record, row.dir);
        ASSERT_TRUE(saved.ok()) << row.title << ": " << saved.error().chain();
        EXPECT_EQ(testsupport::read_file(fs::path(row.dir) / "olvy.toml"), row.bytes) << row.title;
        EXPECT_EQ(out, wrote_line(row.shown)) << row.title;
        auto back = OlvyToml::load(row.dir);
        // Two conditions are needed: ok alone would also hold if load had found no file, and the
        // comparison below would then dereference an empty optional.
        ASSERT_TRUE(back.ok() && back->has_value()) << row.title;
        EXPECT_EQ(**back, row.record) << row.title;
    }
}

// Another run's save holds the folder's lock: this one waits, then reads what
// that run wrote; a copy a killed run left a minute ago is removed.
TEST_F(OlvyTomlFile, SaveWaitsForTheLockAndKeepsWhatTheHolderWrote) {
    write("app = \"old\"\n");
    const fs::path stale = dir_ / ".olvy.toml.tmp-1a2b3c";
    testsupport::write_file(stale, "app = \"old\"\n");
    // Both file times go back 120 seconds, so the copy looks abandoned and not like one that a
    // running save is still writing.
    const time_t old = std::time(nullptr) - 120;
    const timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);

    // The lock is taken on the folder itself, which is why no olvy.toml.lock may appear. flock
    // belongs to the open file description, so a separate open of the folder conflicts with this
    // one even within a single process.
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Taken before the thread starts and before the save is called, so the save cannot get the
    // lock first.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The file is written before the descriptor is closed, and closing releases the lock, so
    // whoever gets the lock next sees the finished text. The pause gives the save time to arrive
    // while the lock is still held.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        testsupport::write_file(file_, "app = \"theirs\"\naddons = [\"redis\"]\n");
        ::close(fd);
    });
    auto [saved, out] = save({"ws", std::nullopt, "prod"}, dir_);
    // Joined before the first ASSERT, because a failed one returns from the test and destroying a
    // thread that is still joinable ends the program.
    holder.join();
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    // The record has no app, so the holder's app line is dropped and not kept. The addons line
    // exists only in the holder's text, so its presence shows that the save read the file after
    // waiting.
    EXPECT_EQ(testsupport::read_file(file_), "workspace = \"ws\"\nenvironment = \"prod\"\naddons = [\"redis\"]\n");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(dir_ / "olvy.toml.lock"));
}

TEST_F(OlvyTomlFile, RewriteKeepsEverythingElseTheFileHeld) {
    // Mixes value kinds that a rewrite could lose or flatten: a literal string, integers, two
    // entries of one table array, a nested table and an escaped newline inside an array.
    const std::string old_text =
        "# pinned by hand\n"
        "app = \"old-app\"\n"
        "region = 'eu-west'\n"
        "replicas = 3\n"
        "\n"
        "[[addons]]\n"
        "kind = \"postgres\"\n"
        "version = 16\n"
        "\n"
        "[[addons]]\n"
        "kind = \"redis\"\n"
        "\n"
        "[build]\n"
        "args = [\"--release\", \"line\\nbreak\"]\n"
        "[build.env]\n"
        "MODE = \"fast\"\n";
    write(old_text);
    const OlvyToml record{"ws_1", "new-app", "prod"};
    auto [saved, out] = save(record, dir_);
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    EXPECT_EQ(out, wrote_line(file_.string()));

    const std::string text = testsupport::read_file(file_);
    // The three keys have to stand ahead of everything else: in TOML, a key written after a table
    // header such as [build] would belong to that table.
    const std::string head = "workspace = \"ws_1\"\napp = \"new-app\"\nenvironment = \"prod\"\n";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;

    // Parsed tables are compared instead of bytes, so quoting and layout may differ while keys,
    // values and nesting may not.
    toml::table before = toml::parse(old_text);
    toml::table after = toml::parse(text);
    // The known keys are expected to change, so they leave both sides first. The old text has only
    // app; erasing the two absent keys does nothing.
    for (const char* k : {"workspace", "app", "environment"}) {
        before.erase(k);
        after.erase(k);
    }
    EXPECT_EQ(after, before) << text;
    auto back = OlvyToml::load(dir_);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, record);
}

TEST_F(OlvyTomlFile, AwkwardValuesReadBackIdentical) {
    // The second value holds a backslash followed by the letter n, which must not come back as a
    // line break, while the third holds a real line feed, a tab, a carriage return and a control
    // byte.
    const OlvyToml record{"ws \"quoted\"", "back\\slash \\n", "line\nfeed\ttab\r\x01 caf\xc3\xa9"};
    auto [saved, out] = save(record, dir_);
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    auto back = OlvyToml::load(dir_);
    ASSERT_TRUE(back.ok() && back->has_value()) << back.error().chain();
    EXPECT_EQ(**back, record);
    // Three keys, each on a line of its own: nothing leaked into a new key.
    const std::string text = testsupport::read_file(file_);
    EXPECT_EQ(toml::parse(text).size(), 3u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

// A save that cannot read the old file cannot keep its other keys, so it must refuse. It reports
// the same error as load, except for the link loop, which load treats as no file.
TEST_F(OlvyTomlFile, SaveLeavesAFileItCannotReadAlone) {
    struct Row {
        const char* title;
        std::function<void()> make;
    };
    const Row rows[] = {
        {"a folder", [&] { fs::create_directory(file_); }},
        {"not utf-8", [&] { write("app = \"caf\xe9\"\n"); }},
        {"app a number", [&] { write("# mine\napp = 5\n"); }},
        {"key twice", [&] { write("app = \"a\"\napp = \"b\"\n"); }},
        {"link loop", [&] { fs::create_symlink("olvy.toml", file_); }},
    };
    for (const Row& row : rows) {
        fs::remove_all(file_);
        row.make();
        std::error_code ec;
        const bool link = fs::is_symlink(file_);
        // The error_code form is needed for the link loop, where following the link fails and the
        // other form would throw. before stays empty for rows without a regular file, which skips
        // the byte comparison below.
        const std::string before = fs::is_regular_file(file_, ec) ? testsupport::read_file(file_) : "";

        auto [saved, out] = save({"ws", "a", "prod"}, dir_);
        ASSERT_FALSE(saved.ok()) << row.title;
        EXPECT_EQ(out, "") << row.title;
        if (link) {
            EXPECT_EQ(saved.error().chain(), "failed to read olvy.toml: Too many levels of symbolic links (os error 40)");
            EXPECT_TRUE(fs::is_symlink(file_));
            EXPECT_EQ(fs::read_symlink(file_), "olvy.toml");
        } else {
            auto loaded = OlvyToml::load(dir_);
            ASSERT_FALSE(loaded.ok()) << row.title;
            EXPECT_EQ(saved.error().chain(), loaded.error().chain()) << row.title;
            if (!before.empty()) {
                EXPECT_EQ(testsupport::read_file(file_), before) << row.title;
            }
            EXPECT_EQ(fs::is_directory(file_, ec), std::string_view(row.title) == "a folder") << row.title;
        }
        EXPECT_EQ(entries(), 1u) << row.title << ": something was left beside it";
    }
}

TEST_F(OlvyTomlFile, FailedWriteLeavesTheOldFile) {
    const std::string old_text = "app = \"old\"\nextra = true\n";
    write(old_text);
    // The text returned here must come back as the cause in the error chain, behind the save's own
    // "failed to write olvy.toml".
    cli::sys::set_atomic_write_fault([] { return std::optional<std::string>("No space left on device"); });
    auto [saved, out] = save({"ws", "new", "prod"}, dir_);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().chain(), "failed to write olvy.toml: No space left on device");
    EXPECT_EQ(out, "");
    EXPECT_EQ(testsupport::read_file(file_), old_text);
    EXPECT_EQ(entries(), 1u) << "a temporary file was left beside it";
}

TEST_F(OlvyTomlFile, ModeAndLinkAreKept) {
    write("app = \"old\"\n");
    // 0640, and 0604 further down, differ from the 0644 a new file gets under umask 022, so a
    // replacement that lost the old mode would show under that umask.
    fs::permissions(file_, fs::perms(0640));
    ASSERT_TRUE(save({"ws", "a", "prod"}, dir_).first.ok());
    EXPECT_EQ(testsupport::file_mode(file_), 0640u);

    // A relative link into a folder within: the file it names is replaced.
    fs::remove(file_);
    fs::create_directories(dir_ / "shared");
    const fs::path real = dir_ / "shared" / "project.toml";
    testsupport::write_file(real, "workspace = \"old\"\nkeep = 1\n");
    fs::permissions(real, fs::perms(0604));
    // The target is resolved from src, where the link lives: up to the temporary folder, then back
    // into src/shared. The path steps outside midway but ends within the folder, and the save must
    // accept it.
    fs::create_symlink("../src/shared/project.toml", file_);
    ASSERT_TRUE(save({"ws", "a", "prod"}, dir_).first.ok());
    ASSERT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(fs::read_symlink(file_), "../src/shared/project.toml");
    EXPECT_EQ(testsupport::read_file(real), "workspace = \"ws\"\napp = \"a\"\nenvironment = \"prod\"\nkeep = 1\n");
    EXPECT_EQ(testsupport::file_mode(real), 0604u);
}

TEST_F(OlvyTomlFile, NewFileGetsTheOrdinaryModeLessTheUmask) {
    struct Row {
        mode_t umask;
        unsigned mode;
    };
    // The umask belongs to the whole process, and reading it means setting it, so the former value
    // is kept here for the end of the test.
    const mode_t previous = ::umask(022);
    // The expected modes are 0666 with the umask bits removed: 0666 without 027 gives 0640, and
    // without 002 gives 0664.
    for (const Row row : {Row{022, 0644}, Row{027, 0640}, Row{002, 0664}}) {
        // Without this, the next row would replace an existing file and keep its mode, so the
        // umask would not be tested.
        fs::remove(file_);
        ::umask(row.umask);
        auto saved = save({"ws", "a", "prod"}, dir_).first;
        ::umask(022);
        ASSERT_TRUE(saved.ok()) << saved.error().chain();
        EXPECT_EQ(testsupport::file_mode(file_), row.mode) << "umask " << std::oct << row.umask;
    }
    ::umask(previous);
}

}  // namespace
