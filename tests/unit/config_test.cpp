// cli.toml: layout, reading rules, profile resolution and the atomic save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "config.hpp"
#include "run.hpp"
#include "sys/atomic_file.hpp"

namespace {

using cli::config::CliConfig;
using cli::config::ProfileConfig;
namespace fs = std::filesystem;

// Points the configuration at a temporary folder for one test.
class ConfigHome : public ::testing::Test {
protected:
    // Both variables are redirected because the folder is looked up through them. The "xdg" folder
    // is not created here, so each test decides what exists beforehand.
    void SetUp() override {
        for (const char* k : {"XDG_CONFIG_HOME", "HOME"}) {
            const char* v = std::getenv(k);
            // Keeps "not set" apart from "set but empty", so that TearDown can restore either
            // state.
            saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
        setenv("HOME", dir_.path().c_str(), 1);
    }
    // Also removes the write fault. A test that leaves early through a failed ASSERT would
    // otherwise make the saves of later tests fail.
    void TearDown() override {
        cli::sys::set_atomic_write_fault(nullptr);
        for (const auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }
    // Where load and save look while XDG_CONFIG_HOME points at the temporary folder.
    fs::path file() const { return dir_.path() / "xdg" / "olvy" / "cli.toml"; }

    testsupport::TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ConfigLayout, WritesTheDeclaredOrderAndRoundTrips) {
    CliConfig empty;
    // The bare table header is needed: parse refuses a text without `profiles`, so an empty record
    // could not be read back without it.
    EXPECT_EQ(empty.render(), "[profiles]\n");
    EXPECT_EQ(*CliConfig::parse(empty.render()), empty);

    CliConfig cfg;
    // With no name and no active profile, this creates "default" and makes it active. A profile's
    // own header then replaces the bare [profiles] line.
    cfg.ensure_profile_mut(std::nullopt);
    EXPECT_EQ(cfg.render(), "active_profile = \"default\"\n\n[profiles.default]\n");

    CliConfig full;
    ProfileConfig p;
    p.api_base_url = "http://127.0.0.1:8080";
    p.api_version = "v1";
    p.workspace = "ws_1";
    p.workspace_name = "Acme \"Prod\"";
    p.app = "app_1";
    p.environment = "prod";
    p.locale = "fr";
    p.telemetry_enabled = false;
    p.access_token = "a.b.c";
    p.refresh_token = "r.s.t";
    p.access_token_issued_at = 1700000000;
    p.access_token_expires_at = -5;
    // The layout of the list depends on its length: none gives [], one stays on the line, and
    // three are spread over lines with a comma after the last.
    p.access_token_scopes = std::vector<std::string>{"read", "write", "admin"};
    p.access_token_source = "browser";
    p.refresh_token_issued_at = 1;
    p.refresh_token_expires_at = 2;
    p.refresh_token_source = "refresh";
    full.profiles["b"] = p;
    ProfileConfig one;
    one.access_token_scopes = std::vector<std::string>{"read"};
    full.profiles["a"] = one;
    ProfileConfig none;
    // An empty list is a value and is written; an absent one would leave no line at all.
    none.access_token_scopes = std::vector<std::string>{};
    full.profiles["B"] = none;
    // A dot in a name forces quotes in the header. Without them "my.dev" would read as a table dev
    // inside my.
    full.profiles["my.dev"] = ProfileConfig{};
    // Profiles are sorted by bytes, not by order of insertion, so "B" comes before "a". Fields
    // keep their declared order, and absent ones, like the active profile here, leave no line.
    EXPECT_EQ(full.render(),
              "[profiles.B]\n"
              "access_token_scopes = []\n"
              "\n[profiles.a]\n"
              "access_token_scopes = [\"read\"]\n"
              "\n[profiles.b]\n"
              "api_base_url = \"http://127.0.0.1:8080\"\n"
              "api_version = \"v1\"\n"
              "workspace = \"ws_1\"\n"
              "workspace_name = \"Acme \\\"Prod\\\"\"\n"
              "app = \"app_1\"\n"
              "environment = \"prod\"\n"
              "locale = \"fr\"\n"
              "telemetry_enabled = false\n"
              "access_token = \"a.b.c\"\n"
              "refresh_token = \"r.s.t\"\n"
              "access_token_issued_at = 1700000000\n"
              "access_token_expires_at = -5\n"
              "access_token_scopes = [\n"
              "    \"read\",\n"
              "    \"write\",\n"
              "    \"admin\",\n"
              "]\n"
              "access_token_source = \"browser\"\n"
              "refresh_token_issued_at = 1\n"
              "refresh_token_expires_at = 2\n"
              "refresh_token_source = \"refresh\"\n"
              "\n[profiles.\"my.dev\"]\n");
    // Checks both directions: the record survives the text, and the text survives the record.
    // Saving without a change therefore does not reshuffle the file.
    auto back = CliConfig::parse(full.render());
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, full);
    EXPECT_EQ(back->render(), full.render());
}

// One text and the part of the error chain that must appear, usually the field, profile or line at
// fault.
struct ParseCase {
    std::string text;
    std::string error_part;  // empty: parses
};

class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

// Looks for the part anywhere in the chain, so the wording around it may change without breaking
// the rows.
TEST_P(ConfigParse, ReadingRules) {
    auto r = CliConfig::parse(GetParam().text);
    if (GetParam().error_part.empty()) {
        EXPECT_TRUE(r) << r.error().chain();
    } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().chain().find(GetParam().error_part), std::string::npos) << r.error().chain();
    }
}

// Types are strict: 1.0 is no integer, and one number among the scopes spoils the whole list.
// Unknown keys are ignored at the top and inside a profile, an inline table is as good as a
// header, and an empty active profile name is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigParse,
    ::testing::Values(ParseCase{"", "missing field `profiles`"},
                      ParseCase{"active_profile = \"x\"\n", "missing field `profiles`"},
                      ParseCase{"[profiles.a]\ntelemetry_enabled = \"yes\"\n", "telemetry_enabled"},
                      ParseCase{"[profiles.a]\naccess_token_expires_at = 1.0\n", "access_token_expires_at"},
                      ParseCase{"[profiles.a]\nworkspace = 5\n", "workspace"},
                      ParseCase{"[profiles.a]\naccess_token_scopes = [\"a\", 1]\n", "access_token_scopes"},
                      ParseCase{"[profiles]\na = 1\n", "profile `a`"},
                      ParseCase{"[profiles.a]\nx = = 1\n", "line 2"},
                      ParseCase{"unknown = 1\n[profiles.a]\nother = true\nworkspace = \"w\"\n", ""},
                      ParseCase{"profiles = { a = { workspace = \"w\" } }\n", ""},
                      ParseCase{"active_profile = \"\"\n[profiles]\n", ""}));

// A name is resolved in this order: the one asked for, then the active profile, then "default".
TEST(ConfigProfiles, ResolutionLookupEnsureAndClear) {
    CliConfig cfg;
    EXPECT_EQ(cfg.resolve_profile_name(std::nullopt), "default");
    cfg.active_profile = "";
    EXPECT_EQ(cfg.resolve_profile_name(std::nullopt), "");  // an empty name is a name
    EXPECT_EQ(cfg.resolve_profile_name(std::string("x")), "x");

    cfg.active_profile = "main";
    cfg.profiles["main"].workspace = "w";
    // Looking up a profile does not create it; an unknown name is an error.
    auto missing = cfg.active_profile_of(std::string("other"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "profile `other` not found");
    EXPECT_TRUE(cfg.active_profile_of(std::nullopt));

    // In contrast to the lookup, this adds the missing profile, makes it active and returns a
    // pointer to the stored entry, so changes through it land in cfg.
    auto [name, profile] = cfg.ensure_profile_mut(std::string("other"));
    EXPECT_EQ(name, "other");
    EXPECT_EQ(*profile, ProfileConfig{});
    EXPECT_EQ(cfg.active_profile, "other");

    // A reference into cfg, so the checks below see what clear_tokens does to the stored profile.
    ProfileConfig& p = cfg.profiles["main"];
    p.access_token = "a";
    p.refresh_token = "r";
    p.access_token_expires_at = 9;
    p.access_token_scopes = std::vector<std::string>{"x"};
    p.access_token_source = "browser";
    p.workspace_name = "Acme";
    // Clearing a named profile leaves the active one alone, which is still "other" afterwards.
    auto cleared = cfg.clear_tokens(std::string("main"));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, "main");
    // The workspace goes together with both tokens, while the expiry time, the token source and
    // the workspace name stay.
    EXPECT_FALSE(p.access_token || p.refresh_token || p.workspace);
    EXPECT_EQ(p.access_token_expires_at, 9);
    EXPECT_EQ(p.workspace_name, "Acme");
    EXPECT_EQ(p.access_token_source, "browser");
    EXPECT_EQ(cfg.active_profile, "other");
    EXPECT_EQ(cfg.clear_tokens(std::string("nope")).error().chain(), "profile `nope` not found");
}

// Absent fields appear as null, so a reader of the JSON finds the same 17 keys for every profile.
TEST(ConfigProfiles, JsonFormHasAllSeventeenKeys) {
    auto j = ProfileConfig{}.to_json();
    EXPECT_EQ(j.size(), 17u);
    for (const auto& [k, v] : j.items()) EXPECT_TRUE(v.is_null()) << k;
}

TEST_F(ConfigHome, MissingFileLoadsEmptyAndSaveCreatesPrivateFile) {
    // No file is a normal state that gives an empty record, and loading does not create one.
    auto loaded = CliConfig::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, CliConfig{});
    EXPECT_FALSE(fs::exists(file()));

    CliConfig cfg;
    cfg.ensure_profile_mut(std::nullopt);
    // Creates the missing folders as well: the file gets mode 0600 and its folder 0700.
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(testsupport::read_file(file()), "active_profile = \"default\"\n\n[profiles.default]\n");
    EXPECT_EQ(testsupport::file_mode(file()), 0600u);
    EXPECT_EQ(testsupport::file_mode(file().parent_path()), 0700u);
    // A later rewrite keeps it private even if someone widened it.
    fs::permissions(file(), fs::perms(0644));
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(testsupport::file_mode(file()), 0600u);
    EXPECT_EQ(*CliConfig::load(), cfg);
}

TEST_F(ConfigHome, FailedWriteLeavesTheOldFileIntact) {
    CliConfig before;
    // A first good save supplies the old content that the failing one must not touch.
    before.profiles["default"].access_token = "old";
    ASSERT_TRUE(before.save());
    const std::string old_text = testsupport::read_file(file());

    // The hook makes the atomic write fail with this text, which stands in for a full disk.
    cli::sys::set_atomic_write_fault([] { return std::optional<std::string>("No space left on device"); });
    CliConfig after;
    after.profiles["default"].access_token = "new";
    auto saved = after.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), "failed to write " + file().string() + ": No space left on device");
    EXPECT_EQ(testsupport::read_file(file()), old_text);
    // No temporary file is left beside it (the lock file stays).
    size_t entries = 0;
    // Counts what lies beside the lock file; the single entry expected is cli.toml itself.
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        if (e.path().filename() != "cli.toml.lock") ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigHome, SymbolicLinkIsKeptAndItsTargetReplaced) {
    fs::create_directories(file().parent_path());
    // Lies outside the configuration folder, so the save has to follow the link to reach it.
    fs::path real = dir_.path() / "real.toml";
    testsupport::write_file(real, "[profiles]\n");
    fs::create_symlink(real, file());
    CliConfig cfg;
    cfg.profiles["x"].locale = "fr";
    ASSERT_TRUE(cfg.save());
    // Putting a new file in place at the link's own path would turn the link into a plain file and
    // leave the target out of date. The link must be resolved before the replacement.
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(testsupport::read_file(real), "[profiles.x]\nlocale = \"fr\"\n");
}

TEST_F(ConfigHome, LoadAndSaveErrors) {
    fs::create_directories(file().parent_path());
    // A byte that is not UTF-8 fails as a read error, before any parsing, so the message says
    // "read" and not "parse".
    testsupport::write_file(file(), "[profiles.a]\nworkspace = \"\xff\"\n");
    auto bad_utf8 = CliConfig::load();
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().message(), "failed to read config at " + file().string());

    // An empty file is not the same as a missing one: it lacks `profiles` and is refused, whereas
    // a missing file loads as an empty record.
    testsupport::write_file(file(), "");
    auto empty = CliConfig::load();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().chain(), "failed to parse config at " + file().string() + ": missing field `profiles`");

    // A named pipe nobody writes to reads as empty at once instead of
    // holding the run.
    fs::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // An ordinary open for reading waits until a writer opens the pipe, so this would hang if load
    // opened the path that way.
    auto fifo = CliConfig::load();
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().chain(), "failed to parse config at " + file().string() + ": missing field `profiles`");

    // A folder where the file should be cannot be read, and is never replaced.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(CliConfig::load().error().message(), "failed to read config at " + file().string());
    // A save reads the current file first in order to merge into it, so a folder at that path
    // stops it as it stops load.
    EXPECT_FALSE(CliConfig{}.save());
    EXPECT_TRUE(fs::is_directory(file()));

    // A file where the folder should be.
    fs::remove_all(dir_.path() / "xdg" / "olvy");
    testsupport::write_file(dir_.path() / "xdg" / "olvy", "not a folder");
    auto no_dir = CliConfig{}.save();
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().chain(),
              "failed to create config dir " + file().parent_path().string() + ": File exists (os error 17)");

    // A file further up: the folder cannot even be looked for, and the
    // system says so rather than blaming the file.
    setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg" / "olvy" / "deeper").c_str(), 1);
    // For load, a path that runs through a file counts as no file and gives an empty record. The
    // obstacle is reported once a save has to create the folder.
    EXPECT_EQ(*CliConfig::load(), CliConfig{});
    auto below_file = CliConfig{}.save();
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().chain(), "failed to create config dir " +
                                              (dir_.path() / "xdg" / "olvy" / "deeper" / "olvy").string() +
                                              ": Not a directory (os error 20)");

    // With neither variable set there is no folder to name, so load fails too instead of taking
    // this for a missing file.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(CliConfig::load().error().chain(), "failed to resolve user config directory");
    EXPECT_EQ(CliConfig{}.save().error().chain(), "failed to resolve user config directory");
}

// A save applies what this run changed to the file as another run left it.
TEST_F(ConfigHome, SaveMergesThisRunsChangesIntoTheFileAsItIsNow) {
    // The common starting point of a three-way merge: this text as loaded, our changed record, and
    // the file as it stands at save time. Fields differing between the first two are ours to
    // write; the rest come from the file. If we set app to "shop" while they turn locale from "en"
    // into "de", the result has both.
    const std::string start =
        "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"en\"\naccess_token = \"t\"\nrefresh_token = \"r\"\n";
    // Removals count as changes too: a token we cleared is deleted from their version. One they
    // cleared stays away, because our record did not change it.
    struct Row {
        const char* title;
        std::function<void(CliConfig&)> mine;  // this run, on the loaded record
        std::string theirs;                    // the file another run wrote meanwhile
        std::string expected;
    } rows[] = {
        {"a profile they added stays beside a field we set",
         [](CliConfig& c) { c.ensure_profile_mut(std::nullopt).second->api_version = "v2"; },
         start + "\n[profiles.b]\nlocale = \"fr\"\n",
         "active_profile = \"a\"\n\n[profiles.a]\napi_version = \"v2\"\nlocale = \"en\"\naccess_token = \"t\"\n"
         "refresh_token = \"r\"\n\n[profiles.b]\nlocale = \"fr\"\n"},
        {"their field in the same profile stays",
         [](CliConfig& c) { c.profiles["a"].app = "shop"; },
         "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"de\"\naccess_token = \"t\"\nrefresh_token = \"r\"\n",
         "active_profile = \"a\"\n\n[profiles.a]\napp = \"shop\"\nlocale = \"de\"\naccess_token = \"t\"\n"
         "refresh_token = \"r\"\n"},
        {"tokens we cleared stay gone though they kept them",
         [](CliConfig& c) { (void)c.clear_tokens(std::nullopt); },
         "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"de\"\naccess_token = \"t\"\nrefresh_token = \"r\"\n",
         "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"de\"\n"},
        {"tokens they cleared are not brought back by an unrelated change",
         [](CliConfig& c) { c.profiles["a"].locale = "it"; },
         "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"en\"\n",
         "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"it\"\n"},
        {"the same field: the last writer wins",
         [](CliConfig& c) { c.profiles["a"].locale = "it"; },
         "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"de\"\n",
         "active_profile = \"a\"\n\n[profiles.a]\nlocale = \"it\"\n"},
        {"their active profile stays when we did not change ours",
         [](CliConfig& c) { c.profiles["a"].locale = "it"; },
         "active_profile = \"b\"\n\n[profiles.a]\nlocale = \"en\"\n\n[profiles.b]\n",
         "active_profile = \"b\"\n\n[profiles.a]\nlocale = \"it\"\n\n[profiles.b]\n"},
        {"our active profile and new profile win",
         [](CliConfig& c) { c.ensure_profile_mut(std::string("c")).second->locale = "pt"; },
         "active_profile = \"b\"\n\n[profiles.a]\nlocale = \"en\"\n\n[profiles.b]\n",
         "active_profile = \"c\"\n\n[profiles.a]\nlocale = \"en\"\n\n[profiles.b]\n\n[profiles.c]\nlocale = \"pt\"\n"},
        {"a profile both added gets the fields each set",
         [](CliConfig& c) { c.profiles["n"].locale = "pt"; },
         start + "\n[profiles.n]\napp = \"x\"\nlocale = \"es\"\n",
         start + "\n[profiles.n]\napp = \"x\"\nlocale = \"pt\"\n"},
        {"a field we made absent is removed",
         [](CliConfig& c) { c.profiles["a"].locale.reset(); },
         start,
         "active_profile = \"a\"\n\n[profiles.a]\naccess_token = \"t\"\nrefresh_token = \"r\"\n"},
        {"nothing changed: the file as they left it",
         [](CliConfig&) {},
         "[profiles.z]\n",
         "[profiles.z]\n"},
    };
    fs::create_directories(file().parent_path());
    for (const Row& row : rows) {
        // Every row begins with the same file, so none depends on the result of the row before.
        testsupport::write_file(file(), start);
        auto loaded = CliConfig::load();
        ASSERT_TRUE(loaded) << row.title;
        // The copy must carry along what was loaded, because save compares against it to find this
        // run's changes.
        CliConfig mine = *loaded;
        row.mine(mine);
        // Written between our load and our save, which is the moment another run would slip in.
        testsupport::write_file(file(), row.theirs);
        auto saved = mine.save();
        ASSERT_TRUE(saved) << row.title << ": " << saved.error().chain();
        EXPECT_EQ(testsupport::read_file(file()), row.expected) << row.title;
        EXPECT_EQ(testsupport::file_mode(file()), 0600u) << row.title;
    }
}

// A second save of one run applies only what changed since its first.
TEST_F(ConfigHome, ASecondSaveCountsFromTheFirst) {
    CliConfig mine;
    // Nothing was loaded, so save measures from an empty record and this field counts as a change.
    mine.profiles["a"].locale = "en";
    ASSERT_TRUE(mine.save());
    testsupport::write_file(file(), "[profiles.a]\nlocale = \"de\"\n");  // another run
    mine.profiles["a"].app = "shop";
    // The first save moved the comparison point to locale "en", so only app is new now and their
    // "de" survives. Measured from the start again, "en" would overwrite it.
    ASSERT_TRUE(mine.save());
    EXPECT_EQ(testsupport::read_file(file()), "[profiles.a]\napp = \"shop\"\nlocale = \"de\"\n");

    // A failed save leaves its changes to be applied by the next one.
    cli::sys::set_atomic_write_fault([] { return std::optional<std::string>("No space left on device"); });
    mine.profiles["a"].environment = "prod";
    // A failure must not move the comparison point, or environment would look saved and be missing
    // from the next write.
    ASSERT_FALSE(mine.save());
    cli::sys::set_atomic_write_fault(nullptr);
    mine.profiles["a"].workspace = "ws";
    // Writes workspace together with environment, which was left over from the failed attempt.
    ASSERT_TRUE(mine.save());
    EXPECT_EQ(testsupport::read_file(file()),
              "[profiles.a]\nworkspace = \"ws\"\napp = \"shop\"\nenvironment = \"prod\"\nlocale = \"de\"\n");
}

// What is there at save time must read; else the save fails and leaves it.
TEST_F(ConfigHome, AFileThatNoLongerReadsFailsTheSave) {
    CliConfig mine;
    mine.profiles["a"].locale = "en";
    std::string deep = "[profiles";
    // Seventy parts after "profiles" make 71 levels, past the bound of 64.
    for (int i = 0; i < 70; ++i) deep += ".a";
    deep += "]\n";
    struct Row {
        std::string text;
        // Just the beginning is compared, because the parser's own wording follows in the first
        // row.
        std::string chain_start;
    } rows[] = {
        {"[profiles.a\n", "failed to parse config at " + file().string() + ": "},
        {"[profiles]\nx = \"\xff\"\n",
         "failed to read config at " + file().string() + ": stream did not contain valid UTF-8"},
        {deep, "failed to parse config at " + file().string() +
                   ": tables and arrays nested more than 64 levels deep (line 1, column 1)"},
    };
    fs::create_directories(file().parent_path());
    for (const Row& row : rows) {
        testsupport::write_file(file(), row.text);
        // The merge needs the present content, so a file that cannot be read stops the save.
        // Writing anyway would wipe out whatever another run or a person put there.
        auto saved = mine.save();
        ASSERT_FALSE(saved) << row.text;
        EXPECT_EQ(saved.error().chain().rfind(row.chain_start, 0), 0u) << saved.error().chain();
        EXPECT_EQ(testsupport::read_file(file()), row.text);
    }
}

// The nesting bound on load: at the bound the file loads, past it the
// file's own parse message says why.
TEST_F(ConfigHome, DeeplyNestedFileIsRefusedOnLoad) {
    // `parts` counts "profiles" itself, so header(64) has 63 times ".a" and lies exactly at the
    // bound.
    auto header = [](int parts) {
        std::string h = "[profiles";
        for (int i = 1; i < parts; ++i) h += ".a";
        return h + "]\n";
    };
    fs::create_directories(file().parent_path());
    testsupport::write_file(file(), "[profiles.x]\nlocale = \"en\"\n" + header(64));
    auto at_bound = CliConfig::load();
    ASSERT_TRUE(at_bound) << at_bound.error().chain();
    // The tables nested below profile `a` are unknown keys and are ignored, so the other profile
    // loads as usual.
    EXPECT_EQ(at_bound->profiles.at("x").locale, "en");

    // 65 is the first depth refused. 50000 shows that the count stops the parser early, before
    // deep recursion could use up the stack.
    for (int parts : {65, 50000}) {
        testsupport::write_file(file(), "[profiles.x]\nlocale = \"en\"\n" + header(parts));
        auto refused = CliConfig::load();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(), "failed to parse config at " + file().string() +
                                               ": tables and arrays nested more than 64 levels deep (line 3, column 1)");
    }
}

// The last guard before the disk: text that is not UTF-8 is named and
// nothing is written.
TEST_F(ConfigHome, TextThatIsNotUtf8IsNeverWritten) {
    // The bad bytes appear in the message as U+FFFD (EF BF BD), which keeps the message itself
    // valid UTF-8. For "p\xff" both the active name and the profile name are bad; the active one
    // is checked first and is the one named. The "q" row leaves the active name alone and so
    // reaches the check of profile names.
    struct Row {
        std::function<void(CliConfig&)> change;
        std::string cause;
    } rows[] = {
        {[](CliConfig& c) { c.profiles["a"].locale = "\xff"; }, "`locale` of profile `a` is not valid UTF-8"},
        {[](CliConfig& c) { c.profiles["a"].access_token_scopes = std::vector<std::string>{"ok", "b\xc3"}; },
         "`access_token_scopes` of profile `a` is not valid UTF-8"},
        {[](CliConfig& c) { c.ensure_profile_mut(std::string("p\xff")); },
         "active profile `p\xEF\xBF\xBD` is not valid UTF-8"},
        {[](CliConfig& c) { c.profiles.try_emplace("q\xff"); }, "profile name `q\xEF\xBF\xBD` is not valid UTF-8"},
    };
    const std::string start = "[profiles.a]\nlocale = \"en\"\n";
    fs::create_directories(file().parent_path());
    for (const Row& row : rows) {
        testsupport::write_file(file(), start);
        // Loads good text first, so the change is the sole source of bad bytes.
        CliConfig mine = *CliConfig::load();
        row.change(mine);
        auto saved = mine.save();
        ASSERT_FALSE(saved) << row.cause;
        EXPECT_EQ(saved.error().chain(), "failed to serialize CLI config: " + row.cause);
        EXPECT_EQ(testsupport::read_file(file()), start);
        // The file left behind must still load; bad bytes on disk would lock out every later run.
        EXPECT_TRUE(CliConfig::load()) << row.cause;
    }
    // No file yet: none is made.
    fs::remove_all(file().parent_path());
    CliConfig fresh;
    fresh.profiles["a"].app = "\xfe";
    // The text is checked before anything is created, so not even the folder appears.
    ASSERT_FALSE(fresh.save());
    EXPECT_FALSE(fs::exists(file().parent_path()));
}

}  // namespace

// Non-ASCII characters where white space may stand go down a branch the TOML
// library marks unreachable; they must be a plain parse error naming the
// character, under the sanitizers too.
TEST(ConfigText, NonAsciiWhereWhiteSpaceMayStandIsAParseError) {
    // Columns count characters, not bytes. In the second row the quoted value ends at column 20
    // and a blank follows, which puts the two-byte character at 22. The last row differs from the
    // UTF-8 byte order mark EF BB BF in its final bit, so it must not be skipped as one.
    struct Row {
        std::string text;
        // Compared with the end of the chain, since the words before it belong to the TOML
        // library.
        std::string ends;
    } rows[] = {
        {"active_profile = \"a\"\n\xc3\xa9 = 1\n", "saw '\xc3\xa9' (line 2, column 1)"},
        {"active_profile = \"a\" \xc2\xa1\n", "saw '\xc2\xa1' (line 1, column 22)"},
        {"active_profile = \"a\"\xe3\x80\x81\n", "saw '\xe3\x80\x81' (line 1, column 21)"},
        {"\xef\xbb\xbe = 1\n", "saw '\xef\xbb\xbe' (line 1, column 1)"},
    };
    for (const Row& row : rows) {
        auto parsed = cli::config::CliConfig::parse(row.text);
        ASSERT_FALSE(parsed) << row.text;
        const std::string chain = parsed.error().chain();
        // The length is checked first, because the unsigned subtraction would wrap around on a
        // chain shorter than the expected ending.
        EXPECT_TRUE(chain.size() >= row.ends.size() && chain.compare(chain.size() - row.ends.size(), row.ends.size(), row.ends) == 0)
            << chain;
    }
}
