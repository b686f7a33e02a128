// The `config` group through the real binary: profiles, show and set, and the
// project-local context, against the stand-in platform where a command
// talks to it. Every run happens in a project folder of its own so that a
// stray olvy.toml would be noticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"
#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "run.hpp"

namespace {

using cli::JsonValue;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What `config profile show` prints under "config" for a profile that stores nothing: each key is
// there, with null. Tests compare the whole object, so a field added to the output has to be added
// here too. A test for a filled profile starts from this object and overwrites only the fields it
// stored.
JsonValue all_null_profile() {
    JsonValue j = JsonValue::object();
    for (const char* key :
         {"api_base_url", "api_version", "workspace", "workspace_name", "app", "environment", "locale",
          "telemetry_enabled", "access_token", "refresh_token", "access_token_issued_at", "access_token_expires_at",
          "access_token_scopes", "access_token_source", "refresh_token_issued_at", "refresh_token_expires_at",
          "refresh_token_source"})
        j[key] = nullptr;
    return j;
}

// Drops the connection in place of a reply, so the client meets a transport failure rather than an
// HTTP status; the two have to end the same way in the look-up tests.
platform_sim::Answer closed_connection() {
    platform_sim::Answer a;
    a.close_without_answer = true;
    return a;
}

class ConfigCommands : public testing::Test {
protected:
    // Creates the working folder `run` needs and nothing else. The configuration folder must not
    // be made here, since several tests assert that a command left it absent.
    void SetUp() override { fs::create_directories(project()); }

    fs::path project() const { return sb.home() / "project"; }
    fs::path olvy_toml() const { return project() / "olvy.toml"; }

    // Runs in the project folder with short time-outs and no retries.
    RunResult run(std::vector<std::string> args, RunOptions options = {}) const {
        // Put in front of the command, where global options go, so the caller's list can start
        // with its own global options or with the command. With no retries one scripted failure
        // answers one run's single attempt, and the 5 s time-out ends well inside the 20 s limit
        // below.
        args.insert(args.begin(), {"--timeout-secs", "5", "--retries", "0"});
        // A caller's own folder is kept, which lets a test start from a sub-folder of the project.
        // The time limit below is set in any case and replaces whatever the caller passed.
        if (!options.cwd) options.cwd = project();
        options.time_limit = 20s;
        return sb.run(args, options);
    }

    // A profile section that reaches the stand-in platform with live tokens;
    // `fields` go between the address and the tokens, as the file orders them.
    std::string signed_in(const std::string& name, const std::string& fields = "",
                          const std::string& token_fields = "") {
        // Each call issues a new pair and overwrites both members, so after two calls they hold
        // the second pair. Compare against the members only for the section built last.
        auto tokens = sim.issue_tokens();
        access_token = tokens.access_token;
        refresh_token = tokens.refresh_token;
        // Lays the section out just as the program saves it, so a test can compare the whole file
        // byte for byte after a save. Each piece passed in must end with its own newline, and the
        // blank line between two sections is left to the caller.
        return "[profiles." + name + "]\napi_base_url = \"" + sim.base_url() + "\"\n" + fields +
               "access_token = \"" + tokens.access_token + "\"\nrefresh_token = \"" + tokens.refresh_token + "\"\n" +
               token_fields;
    }

    // Counts only the workspace list look-ups since the log was last cleared, so a token refresh
    // does not disturb the number. The path is compared without regard to what else the target may
    // carry.
    std::size_t list_requests() const {
        std::size_t n = 0;
        for (const auto& r : sim.requests())
            if (r.method == "GET" && r.path() == "/v1/workspaces/list") ++n;
        return n;
    }

    // Home folder of this test's runs; its cli.toml is read back to see what a command saved.
    Sandbox sb;
    platform_sim::Server sim;
    // The pair issued by the latest `signed_in` call, not necessarily what cli.toml holds: after a
    // refresh the file has newer tokens, and tests rely on that difference.
    std::string access_token;
    std::string refresh_token;
};

// ------------------------------------------------------------------ usage

TEST_F(ConfigCommands, CommandsWithoutASubcommandOrNameAreUsageErrors) {
    // `in_err` is a fragment that must occur somewhere in the error text, so the rest of the
    // parser's wording may change without breaking the test.
    struct Row {
        std::vector<std::string> args;
        std::string in_err;
    };
    // The first three rows lack a subcommand and expect the usage line of that level. The last one
    // shows that `--environment` is not taken after `context use`, which has `--env` for it; the
    // long form is a global option and goes before the command.
    const Row rows[] = {
        {{"config"}, "Usage: olvy config"},
        {{"config", "context"}, "Usage: olvy config context"},
        {{"config", "profile"}, "Usage: olvy config profile"},
        {{"config", "profile", "use"}, "NAME"},
        {{"config", "profile", "use", "a", "b"}, "b"},
        {{"config", "set", "--telemetry-enabled", "yes"}, "yes"},
        {{"config", "set", "--locale"}, "--locale"},
        {{"config", "context", "use", "--environment", "prod"}, "--environment"},
    };
    for (const auto& row : rows) {
        auto r = run(row.args);
        // Exit code 2 is for command lines that cannot be parsed; a command that starts and then
        // fails ends with 1, as the tests of refused values and failed saves expect.
        EXPECT_EQ(r.exit_code, 2) << row.args.back() << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(row.in_err), std::string::npos) << r.err;
    }
    // Parsing fails before anything is saved, so after all the rows not even the configuration
    // folder exists.
    EXPECT_FALSE(fs::exists(sb.cli_toml().parent_path()));
}

TEST_F(ConfigCommands, SetHelpListsOnlyTheLocaleYetTakesTheHiddenOptions) {
    auto help = run({"config", "set", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--locale <LOCALE>"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Default locale header value"), std::string::npos);
    // A plain text search, so a short entry covers longer names as well: `--telemetry` also
    // catches `--telemetry-enabled`, and `--env` also catches `--environment`.
    for (const char* hidden : {"--api-base-url", "--api-version", "--workspace", "--app", "--env", "--telemetry"})
        EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;

    auto group = run({"config", "--help"});
    // Searched for as one block, which pins the order of the four subcommands, their column
    // spacing and that nothing stands between them.
    EXPECT_NE(group.out.find("  show     Show effective configuration for the active profile\n"
                             "  set      Update active profile configuration values\n"
                             "  context  Manage project-local context defaults\n"
                             "  profile  Manage saved CLI profiles\n"),
              std::string::npos)
        << group.out;
}

// ------------------------------------------------------------------ config profile

TEST_F(ConfigCommands, ProfileListNamesDefaultOnceAndWritesNothing) {
    struct Row {
        std::optional<std::string> file;
        std::string table;
        std::string jsonl;
    };
    // The row without a file has to come first: the loop writes a file when a row has one but
    // never removes it. The second row gets `default` added though the file lacks it, while the
    // active `staging`, which has no section, is not listed. In the third `default` is in the file
    // already and must not appear twice.
    const Row rows[] = {
        {std::nullopt, "active_profile: default\nprofiles: default\n",
         R"({"active_profile":"default","profiles":["default"]})"},
        // Capital letters sort first; the active name need not exist.
        {"active_profile = \"staging\"\n\n[profiles.prod]\n\n[profiles.Dev]\n",
         "active_profile: staging\nprofiles: Dev,default,prod\n",
         R"({"active_profile":"staging","profiles":["Dev","default","prod"]})"},
        {"# hand-written\n[profiles.default]\nlocale = \"fr\"\n[profiles.a]\n",
         "active_profile: default\nprofiles: a,default\n", R"({"active_profile":"default","profiles":["a","default"]})"},
    };
    for (const auto& row : rows) {
        if (row.file) sb.write_cli_toml(*row.file);
        auto table = run({"config", "profile", "list"});
        EXPECT_EQ(table.out, row.table);
        EXPECT_EQ(table.err, "");
        EXPECT_EQ(table.exit_code, 0);
        auto jsonl = run({"config", "profile", "list", "--output", "jsonl"});
        EXPECT_EQ(jsonl.out, row.jsonl + "\n");
        auto json = run({"--output", "json", "config", "profile", "list"});
        // Both JSON forms carry the same value, so the indented text is derived from the one-line
        // text instead of being written out a second time.
        EXPECT_EQ(json.out, JsonValue::parse(row.jsonl).dump(2) + "\n");
        // Compares the optionals themselves: in the first row both are empty, which proves that no
        // file was created. In the third the comment line must survive, which it would not if the
        // command had saved the file again.
        EXPECT_EQ(sb.read_cli_toml(), row.file);
    }
    EXPECT_FALSE(fs::exists(olvy_toml()));
}

TEST_F(ConfigCommands, ProfileShowIgnoresTheGlobalProfileAndCreatesNothing) {
    struct Row {
        std::vector<std::string> args;
        std::string name;
    };
    const Row rows[] = {
        {{"config", "profile", "show"}, "default"},
        {{"--profile", "other", "config", "profile", "show"}, "default"},
        {{"config", "profile", "show", "ghost"}, "ghost"},
    };
    // Covers the table, json and jsonl output of each row. A profile that does not exist is shown
    // as an empty one and is not an error.
    for (const auto& row : rows) {
        auto table = run(row.args);
        EXPECT_EQ(table.out, "profile: " + row.name + "\n");
        EXPECT_EQ(table.exit_code, 0);
        auto args = row.args;
        args.insert(args.begin(), {"--output", "json"});
        auto json = run(args);
        const JsonValue expected{{"profile", row.name}, {"config", all_null_profile()}};
        EXPECT_EQ(json.out, expected.dump(2) + "\n");
        // The two inserted arguments are `--output` and its value, so index 1 is the value;
        // changing it reruns the same command as jsonl.
        args[1] = "jsonl";
        EXPECT_EQ(run(args).out, expected.dump() + "\n");
    }
    EXPECT_FALSE(fs::exists(sb.cli_toml().parent_path()));

    // With an active profile, --profile still does not choose.
    const std::string file = "active_profile = \"main\"\n\n" + signed_in("main", "workspace = \"ws_demo\"\n");
    sb.write_cli_toml(file);
    auto table = run({"--profile", "ghost", "config", "profile", "show"});
    EXPECT_EQ(table.out, "profile: main\n");

    // JSON masks nothing; the table never shows a token.
    auto json = run({"config", "profile", "show", "main", "--output", "json"});
    // Starts from all nulls and fills in the four stored fields, so the comparison also proves
    // that the other keys stay present and null.
    JsonValue expected = all_null_profile();
    expected["api_base_url"] = sim.base_url();
    expected["workspace"] = "ws_demo";
    expected["access_token"] = access_token;
    expected["refresh_token"] = refresh_token;
    // Compared as parsed values, so the order of keys plays no part here. The next check looks at
    // the raw text instead, to pin the indentation of a nested field and the token printed in
    // full.
    EXPECT_EQ(JsonValue::parse(json.out), (JsonValue{{"profile", "main"}, {"config", expected}}));
    EXPECT_NE(json.out.find("\n    \"access_token\": \"" + access_token + "\",\n"), std::string::npos) << json.out;
    EXPECT_EQ(table.out.find(access_token), std::string::npos);
    EXPECT_EQ(sb.read_cli_toml(), file);
    // The address and tokens would allow a request, yet showing a profile answers from the file
    // alone.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(ConfigCommands, ProfileUseSavesTheActiveNameWithTheExactLayout) {
    // Starts without a configuration folder: the first save has to create the folder, the file and
    // an empty section for the new name.
    auto first = run({"config", "profile", "use", "staging"});
    EXPECT_EQ(first.out, "active_profile: staging\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"staging\"\n\n[profiles.staging]\n");
    // The file may hold tokens, so it must be readable and writable by its owner alone from the
    // very first save.
    EXPECT_EQ(testsupport::file_mode(sb.cli_toml()), 0600u);

    // An existing profile keeps every field; names are taken as typed.
    const std::string prod = signed_in("prod", "locale = \"fr\"\n");
    sb.write_cli_toml("# comments are not kept\nactive_profile = \"prod\"\n\n" + prod);
    auto again = run({"config", "profile", "use", "prod", "--output", "json"});
    EXPECT_EQ(again.out, "{\n  \"active_profile\": \"prod\"\n}\n");
    // The file is written anew from the parsed values, so the comment is gone, while the section
    // comes back byte for byte.
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"prod\"\n\n" + prod);

    auto dotted = run({"--output", "jsonl", "config", "profile", "use", " my team.x"});
    EXPECT_EQ(dotted.out, "{\"active_profile\":\" my team.x\"}\n");
    // The leading blank and the dot are part of the name, so the table key has to be quoted;
    // unquoted, the dot would split it into two keys. The new section lands ahead of `prod`
    // although it was added later, because a blank sorts before letters.
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \" my team.x\"\n\n[profiles.\" my team.x\"]\n\n" + prod);

    // Later runs resolve to it without --profile.
    EXPECT_EQ(run({"config", "show"}).out, "active_profile:  my team.x\nworkspace: <unset>\n");
}

// A save that cannot happen: nothing printed, exit 1, the old file intact.
TEST_F(ConfigCommands, FailedSavesPrintNothingAndKeepTheOldFile) {
    const std::string old_file = "active_profile = \"prod\"\n\n" + signed_in("prod", "locale = \"fr\"\n");
    const std::vector<std::vector<std::string>> commands = {
        {"config", "profile", "use", "a-much-longer-profile-name-than-before"},
        {"config", "set", "--locale", "fr-CA-with-a-longer-tag"},
        {"--profile", "a-much-longer-profile-name-than-before", "config", "set"},
    };
    for (const auto& args : commands) {
        sb.write_cli_toml(old_file);
        RunOptions limited;
        // The limit is the old file's exact length, so a command fails only if its new content is
        // longer. That is why the names and the tag are so long: replacing `fr` with the
        // 23-character tag alone adds 21 bytes. A new command in the list must make the file grow
        // as well.
        limited.file_size_limit = old_file.size();
        auto r = run(args, limited);
        EXPECT_EQ(r.exit_code, 1) << args.back();
        EXPECT_EQ(r.out, "");
        // Only the start is compared, as the reason after the colon comes from the system.
        EXPECT_EQ(r.err.rfind("error: failed to write " + sb.cli_toml().string() + ": ", 0), 0u) << r.err;
        EXPECT_EQ(sb.read_cli_toml(), old_file);
        auto entries = fs::directory_iterator(sb.cli_toml().parent_path());
        // The lock file stays beside cli.toml after a run and is left out of the count. Exactly
        // one other entry, cli.toml itself, may remain; a second one would be a partial copy that
        // could hold tokens.
        EXPECT_EQ(std::count_if(fs::begin(entries), fs::end(entries),
                                [](const fs::directory_entry& e) { return e.path().filename() != "cli.toml.lock"; }),
                  1)
            << "a temporary file was left behind";
    }

    // A file where the configuration folder should be.
    fs::remove_all(sb.cli_toml().parent_path());
    // A plain file in the folder's place makes creating the folder fail. Looking for cli.toml
    // below it has to count as having no configuration yet, since the error expected is the one
    // about the folder and not one about reading.
    testsupport::write_file(sb.cli_toml().parent_path(), "not a folder");
    for (const auto& args : commands) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error: failed to create config dir " + sb.cli_toml().parent_path().string() + ": ", 0),
                  0u)
            << r.err;
    }
    EXPECT_EQ(testsupport::read_file(sb.cli_toml().parent_path()), "not a folder");
}

// ------------------------------------------------------------------ config set

TEST_F(ConfigCommands, SetStoresItsFourValuesAndMakesTheProfileActive) {
    // No file and no `--profile`: the values go to `default`, which is created and written down as
    // the active profile.
    auto fresh = run({"config", "set", "--locale", "fr"});
    EXPECT_EQ(fresh.out, "profile: default\nupdated: true\n");
    EXPECT_EQ(fresh.err, "");
    EXPECT_EQ(fresh.exit_code, 0);
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"default\"\n\n[profiles.default]\nlocale = \"fr\"\n");
    EXPECT_EQ(testsupport::file_mode(sb.cli_toml()), 0600u);

    // Another profile: created, made active; the default keeps its values.
    // Values are stored as typed; context values are reported, never stored.
    auto json = run({"--output", "json", "--profile", "staging", "config", "set", "--api-base-url",
                     sim.base_url() + "/", "--api-version", " v2 ", "--locale", "de", "--telemetry-enabled", "false",
                     "--workspace", "w1", "--app", "a1"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // The context options are echoed under their own key, with null for one that was not given,
    // here `env`. The file check further down shows that none of them was stored.
    EXPECT_EQ(json.out,
              "{\n"
              "  \"ignored_project_context_fields\": {\n"
              "    \"app\": \"a1\",\n"
              "    \"env\": null,\n"
              "    \"workspace\": \"w1\"\n"
              "  },\n"
              "  \"profile\": \"staging\",\n"
              "  \"updated\": true\n"
              "}\n");
    const std::string staging = "[profiles.staging]\napi_base_url = \"" + sim.base_url() +
                                "/\"\napi_version = \" v2 \"\nlocale = \"de\"\ntelemetry_enabled = false\n";
    // Saving to `staging` also makes it active, so the runs below reach it without `--profile`.
    // The trailing slash of the address and the blanks around `v2` are in the file, as the values
    // are not tidied before they are stored.
    EXPECT_EQ(sb.read_cli_toml(),
              "active_profile = \"staging\"\n\n[profiles.default]\nlocale = \"fr\"\n\n" + staging);

    // Only the given fields change; the two context rows stay out of the table.
    auto table = run({"config", "set", "--telemetry-enabled", "true", "--env", "prod", "--workspace", "w1"});
    EXPECT_EQ(table.out, "profile: staging\nupdated: true\n");
    // Gives a context value only, so nothing stored changes; the file check below therefore holds
    // for this run and the one before it together.
    auto jsonl = run({"config", "set", "--env", "prod", "--output", "jsonl"});
    EXPECT_EQ(jsonl.out,
              R"({"ignored_project_context_fields":{"app":null,"env":"prod","workspace":null},"profile":"staging","updated":true})"
              "\n");
    std::string updated = staging;
    updated.replace(updated.find("false"), 5, "true");
    // Differs from the earlier file in the one word replaced above: address, version and locale
    // were not named again and must keep their values.
    EXPECT_EQ(sb.read_cli_toml(),
              "active_profile = \"staging\"\n\n[profiles.default]\nlocale = \"fr\"\n\n" + updated);
    EXPECT_FALSE(fs::exists(olvy_toml()));

    // A bare `config set` on an existing profile keeps its tokens and still writes.
    const std::string prod = signed_in("prod", "", "access_token_expires_at = 4102444800\n");
    // The file names no active profile. The bare `config set` has nothing to change in the
    // section, yet it adds the `active_profile` line and drops the comment, which shows that it
    // did save.
    sb.write_cli_toml("# gone after the save\n" + prod);
    auto bare = run({"--profile", "prod", "config", "set"});
    EXPECT_EQ(bare.out, "profile: prod\nupdated: true\n");
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"prod\"\n\n" + prod);
}

// In a rootless container the host's root shows as the overflow id (65534):
// that is an owner the container cannot name, not its `nobody`, who must not
// get the file and its tokens. The save leaves it to the one who wrote it.
TEST_F(ConfigCommands, SetInsideAUserNamespaceGivesTheFileToNoUnknownOwner) {
    // Not every machine allows user namespaces; the helper returns the reason when they cannot be
    // used, and the test is skipped with it.
    if (auto why = testsupport::user_namespaces_unavailable()) GTEST_SKIP() << *why;
    // Maps the namespace's ids onto the host's from 100000 up: its root, id 0, is 100000 outside,
    // and its id 65534 is 165534 outside. The checks after the run use these host ids.
    const testsupport::IdRange ids{100000, 65536};
    const std::string old_file = signed_in("default");
    sb.write_cli_toml(old_file);
    // Hands everything below the home folder to the namespace's root, who otherwise could not
    // write there. `lchown` changes a link itself and not its target. The iterator does not return
    // the folder it starts from, so that one is changed separately below.
    for (const auto& entry : fs::recursive_directory_iterator(sb.home()))
        ASSERT_EQ(::lchown(entry.path().c_str(), ids.first, ids.first), 0) << entry.path();
    ASSERT_EQ(::chown(sb.home().c_str(), ids.first, ids.first), 0);
    // The host's root's, readable by all: the namespace sees 65534:65534.
    ASSERT_EQ(::chown(sb.cli_toml().c_str(), 0, 0), 0);
    // cli.toml is given to the host's root after the loop, which would otherwise have taken it
    // over. The run does not own the file, so it has to be readable by all for the run to load it
    // at all.
    ASSERT_EQ(::chmod(sb.cli_toml().c_str(), 0644), 0);

    RunOptions inside;
    inside.namespace_root = ids;
    auto r = run({"config", "set", "--locale", "de-DE"}, inside);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "profile: default\nupdated: true\n");
    struct stat st {};
    ASSERT_EQ(::stat(sb.cli_toml().c_str(), &st), 0);
    // Seen from the host, the namespace's 65534 would be 100000 + 65534 = 165534. That id must not
    // turn up, neither as the owner nor as the group.
    EXPECT_NE(st.st_uid, ids.first + 65534) << "the namespace's nobody owns the tokens";
    EXPECT_NE(st.st_gid, ids.first + 65534);
    // The new file belongs to the namespace's root, host id 100000, and its mode goes from 0644
    // down to 0600: the wide mode of the old file is not carried over.
    EXPECT_EQ(st.st_uid, ids.first);
    EXPECT_EQ(st.st_gid, ids.first);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(sb.read_cli_toml().value_or("").find("locale = \"de-DE\""), std::string::npos);
}

// A value the start-up checks refuse is refused here too, so it can never
// lock the profile out of later runs.
TEST_F(ConfigCommands, SetRefusesValuesTheStartUpChecksWouldRefuse) {
    const std::string old_file = "active_profile = \"default\"\n\n" + signed_in("default", "locale = \"fr\"\n");
    struct Row {
        std::vector<std::string> options;
        std::string err_prefix;
    };
    // The values are judged without the blanks around them, which is why the messages quote
    // `v1/beta` and `fr CA` bare and why a lone tab counts as empty. A prefix ending in a colon
    // and a blank leaves the reason that follows open; one ending in a newline is the complete
    // message.
    const Row rows[] = {
        {{"--api-base-url", "api.olvy.example"}, "error: invalid API base URL `api.olvy.example` in profile config: "},
        {{"--api-base-url", ""}, "error: invalid API base URL `` in profile config: "},
        {{"--api-base-url", "ftp://files.example"},
         "error: invalid API base URL scheme `ftp` for `ftp://files.example` (expected http or https)\n"},
        {{"--api-version", "  "}, "error: API version cannot be empty\n"},
        {{"--api-version", " v1/beta "}, "error: API version `v1/beta` cannot contain '/'\n"},
        {{"--locale", "\t"}, "error: locale cannot be empty\n"},
        {{"--locale", " fr CA "}, "error: locale `fr CA` cannot contain whitespace\n"},
        // One bad value among good ones stores none of them.
        {{"--locale", "de", "--telemetry-enabled", "true", "--api-version", "a/b"},
         "error: API version `a/b` cannot contain '/'\n"},
    };
    for (const auto& row : rows) {
        sb.write_cli_toml(old_file);
        // Names a profile that does not exist yet, so the unchanged file also proves that a
        // refused command neither creates it nor makes it active.
        std::vector<std::string> args = {"--profile", "other", "config", "set"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1) << row.err_prefix;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(row.err_prefix, 0), 0u) << r.err;
        // The first newline must be the last character, so the error is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(sb.read_cli_toml(), old_file);
    }

    // Accepted: upper-case scheme, surrounding blanks; the profile keeps working.
    auto good = run({"config", "set", "--api-base-url", "HTTP://127.0.0.1:9", "--locale", " fr-CA "});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    // What was just stored goes through the start-up checks of this run, so the command and the
    // checks have to agree on the upper-case scheme and the padded locale.
    EXPECT_EQ(run({"config", "show"}).exit_code, 0);

    // Only the command's own values are checked, not the global --locale of a
    // run whose profile does not exist yet.
    fs::remove(sb.cli_toml());
    // The same option appears twice and its place decides: `a b` before the command is the run's
    // own locale, and it would be refused for its blank if `config set` checked it. `fr` after the
    // command is the value to store.
    auto global = run({"--locale", "a b", "config", "set", "--locale", "fr"});
    EXPECT_EQ(global.exit_code, 0) << global.err;
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"default\"\n\n[profiles.default]\nlocale = \"fr\"\n");
}

// A bad value written by hand stops every config command that resolves its
// profile, `config set` included, so it cannot be mended there; naming
// another profile still works, and `config profile use` moves away from it.
TEST_F(ConfigCommands, AHandWrittenBadValueLocksItsProfileUntilAnotherIsNamed) {
    const std::string bad = "[profiles.bad]\napi_base_url = \"api.olvy.example\"\n";
    sb.write_cli_toml("active_profile = \"bad\"\n\n" + bad);
    const std::string refusal = "error: invalid API base URL `api.olvy.example` in profile config: ";
    const std::vector<std::vector<std::string>> commands = {
        {"config", "show"},
        {"config", "set", "--api-base-url", "http://127.0.0.1:9"},
        {"config", "context", "use"},
        {"config", "profile", "list"},
    };
    // `config profile list` is refused too, although it needs no address: the check comes with
    // resolving the profile, before the command does its own work.
    for (const auto& args : commands) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << r.err;
    }
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"bad\"\n\n" + bad);

    auto other = run({"--profile", "other", "config", "set", "--locale", "fr"});
    EXPECT_EQ(other.out, "profile: other\nupdated: true\n");
    // Naming `other` keeps the bad profile from being resolved, and its section is saved back as
    // it was. `other` is now the active one, which is why the next `config show` works without
    // `--profile`.
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"other\"\n\n" + bad + "\n[profiles.other]\nlocale = \"fr\"\n");
    EXPECT_EQ(run({"config", "show"}).out, "active_profile: other\nworkspace: <unset>\n");
}

// ------------------------------------------------------------------ config show

TEST_F(ConfigCommands, ShowWithoutAPlatformShowsTheStoredValues) {
    auto none = run({"config", "show"});
    EXPECT_EQ(none.out, "active_profile: default\nworkspace: <unset>\n");
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(none.exit_code, 0);
    // In JSON a missing workspace is the text `<unset>`, the same as in the table, and not null.
    EXPECT_EQ(run({"config", "show", "--output", "json"}).out,
              "{\n  \"active_profile\": \"default\",\n  \"workspace\": \"<unset>\"\n}\n");
    // A name given with `--profile` is reported even when no such profile exists, and nothing is
    // created for it. `config context show` treats the same case as an error.
    EXPECT_EQ(run({"--output", "jsonl", "--profile", "ghost", "config", "show"}).out,
              "{\"active_profile\":\"ghost\",\"workspace\":\"<unset>\"}\n");
    EXPECT_FALSE(fs::exists(sb.cli_toml().parent_path()));

    // No token, or nothing listening: the stored name, else the id.
    const std::string file =
        "active_profile = \"b\"\n\n[profiles.a]\napi_base_url = \"http://127.0.0.1:9\"\nworkspace = \"ws_a\"\n"
        "access_token = \"t\"\n\n"
        "[profiles.b]\napi_base_url = \"" + sim.base_url() + "\"\nworkspace = \"ws_b\"\nworkspace_name = \"Bee\"\n";
    // Two ways to have no look-up. The active `b` points at the running server but has no token;
    // `a` has a token but an address where nothing answers. `b` also has a stored name to fall
    // back on, `a` only its id.
    sb.write_cli_toml(file);
    EXPECT_EQ(run({"config", "show"}).out, "active_profile: b\nworkspace: Bee\n");
    auto unreachable = run({"--profile", "a", "config", "show"});
    EXPECT_EQ(unreachable.out, "active_profile: a\nworkspace: ws_a\n");
    EXPECT_EQ(unreachable.err, "");
    EXPECT_EQ(unreachable.exit_code, 0);
    // Nothing was learned, so nothing is saved, and naming `a` for one run does not make it the
    // active profile.
    EXPECT_EQ(sb.read_cli_toml(), file);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(ConfigCommands, ShowRecordsTheListedWorkspaceName) {
    const std::string other = "[profiles.main]\napi_base_url = \"http://127.0.0.1:9\"\n";
    // Starts with an outdated name, so the test sees it replaced by the listed one and not merely
    // filled in.
    const std::string staging = signed_in("staging", "workspace = \"ws_demo\"\nworkspace_name = \"Old\"\n");
    sb.write_cli_toml("active_profile = \"main\"\n\n" + other + "\n" + staging);

    auto r = run({"--profile", "staging", "config", "show"});
    EXPECT_EQ(r.out, "active_profile: staging\nworkspace: Demo\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    std::string recorded = staging;
    recorded.replace(recorded.find("Old"), 3, "Demo");
    // Recording the name is a save, and a save makes the profile it was made for active: `main`
    // gives way to `staging`, though the command only shows. The other section stays untouched.
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"staging\"\n\n" + other + "\n" + recorded);
    EXPECT_EQ(testsupport::file_mode(sb.cli_toml()), 0600u);

    auto requests = sim.requests();
    // Exactly one request: without a stored expiry the token is used as it is, with no refresh
    // ahead of the list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + access_token);
    EXPECT_FALSE(fs::exists(olvy_toml()));

    // Nested id and padded name.
    sim.script("GET", "/v1/workspaces/list",
               platform_sim::json_answer(200, R"({"items":[{"workspace":{"id":"ws_demo","name":"  Nested Name "}}]})"));
    // Needs no `--profile`, as the run before made `staging` active. The id is found one level
    // down, inside `workspace`, and the blanks around the name are dropped before it is shown and
    // stored.
    EXPECT_EQ(run({"config", "show", "--output", "jsonl"}).out,
              "{\"active_profile\":\"staging\",\"workspace\":\"Nested Name\"}\n");
    EXPECT_NE(sb.read_cli_toml()->find("workspace_name = \"Nested Name\"\n"), std::string::npos);
}

TEST_F(ConfigCommands, ShowNeverFailsOnTheNameLookup) {
    const std::string base = "active_profile = \"default\"\n\n";
    struct Row {
        const char* what;
        std::string token_fields;
        std::vector<std::pair<std::string, platform_sim::Answer>> script;
    };
    // Each row breaks the look-up at a different point: the server, the connection, the token, the
    // body, the missing name. In the last one the stored expiry of 1 is long past, so a refresh
    // comes first and its refusal ends the attempt; the list is not scripted because it is not the
    // step that fails.
    const Row rows[] = {
        {"server error", "", {{"/v1/workspaces/list", platform_sim::error_answer(500, "internal", "boom")}}},
        {"connection closed", "", {{"/v1/workspaces/list", closed_connection()}}},
        {"refused token", "", {{"/v1/workspaces/list", platform_sim::error_answer(401, "unauthorized", "no")}}},
        {"not JSON", "", {{"/v1/workspaces/list", platform_sim::json_answer(200, "<html>")}}},
        {"no name for the id", "",
         {{"/v1/workspaces/list", platform_sim::json_answer(200, R"({"items":[{"workspace_id":"ws_demo"}]})")}}},
        {"failed token refresh", "access_token_expires_at = 1\n",
         {{"/v1/auth/refresh", platform_sim::error_answer(401, "unauthorized", "expired")}}},
    };
    for (const auto& row : rows) {
        // A new pair for each row, so no row depends on what the server made of an earlier row's
        // tokens.
        const std::string file = base + signed_in("default", "workspace = \"ws_demo\"\n", row.token_fields);
        sb.write_cli_toml(file);
        for (const auto& [path, answer] : row.script)
            sim.script(path == "/v1/auth/refresh" ? "POST" : "GET", path, answer);
        auto r = run({"config", "show"});
        EXPECT_EQ(r.out, "active_profile: default\nworkspace: ws_demo\n") << row.what;
        EXPECT_EQ(r.err, "") << row.what;
        EXPECT_EQ(r.exit_code, 0) << row.what;
        // A failed look-up or refresh changes nothing in the file; above all the stored tokens are
        // still there after the server refused them.
        EXPECT_EQ(sb.read_cli_toml(), file) << row.what;
        // Shows that the scripted failure was really served. A run that sent no request at all
        // would print the same id, and the row would pass without testing anything.
        EXPECT_EQ(sim.pending_scripts(), 0u) << row.what;
    }

    // The name is shown even when it cannot be recorded.
    const std::string file = base + signed_in("default", "workspace = \"ws_demo\"\n");
    sb.write_cli_toml(file);
    RunOptions limited;
    // The limit is the present length, so the added `workspace_name` line cannot be written. The
    // listed name is printed all the same, without a warning, and the old file stays whole.
    limited.file_size_limit = file.size();
    auto r = run({"config", "show"}, limited);
    EXPECT_EQ(r.out, "active_profile: default\nworkspace: Demo\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(sb.read_cli_toml(), file);
}

// An expiring token is renewed before the look-up: the new tokens are saved
// to cli.toml (with the name, for `config show`), and olvy.toml stays as it was.
TEST_F(ConfigCommands, LookUpsRenewAnExpiringTokenFirst) {
    const std::string project_file = "workspace = \"ws_demo\"\n";
    testsupport::write_file(olvy_toml(), project_file);
    struct Row {
        std::vector<std::string> args;
        std::string out;
        bool records_name;
    };
    // The two commands differ in what they save: both keep the renewed tokens, but only `config
    // show` stores the workspace name as well.
    const Row rows[] = {
        {{"--profile", "staging", "config", "context", "show"},
         "profile: staging\nworkspace: Demo\napp: <unset>\nenvironment: <unset>\n", false},
        {{"--profile", "staging", "config", "show"}, "active_profile: staging\nworkspace: Demo\n", true},
    };
    for (const auto& row : rows) {
        // The request count below is for one row, so the earlier row's two requests have to go
        // first.
        sim.clear_requests();
        // The expiry of 1 forces a refresh, and `main` is the active profile, so a change of the
        // active profile can be seen as well.
        sb.write_cli_toml("active_profile = \"main\"\n\n[profiles.main]\n\n" +
                          signed_in("staging", "workspace = \"ws_demo\"\n", "access_token_expires_at = 1\n"));
        auto r = run(row.args);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);

        auto saved = sb.read_cli_toml();
        ASSERT_TRUE(saved);
        auto config = cli::config::CliConfig::parse(*saved);
        ASSERT_TRUE(config) << *saved;
        // Even `config context show` moves the active profile here: the renewed tokens are saved
        // to the file, and that save names `staging`.
        EXPECT_EQ(config->active_profile, "staging");
        const auto& profile = config->profiles.at("staging");
        ASSERT_TRUE(profile.access_token);
        // `access_token` is still the one issued when this row's file was built, so a different
        // value in the file means that the renewed token was saved.
        EXPECT_NE(*profile.access_token, access_token);
        EXPECT_EQ(profile.access_token_source, "refresh");
        EXPECT_EQ(profile.workspace_name, row.records_name ? std::optional<std::string>("Demo") : std::nullopt);
        EXPECT_EQ(testsupport::file_mode(sb.cli_toml()), 0600u);

        auto requests = sim.requests();
        // The order matters: the refresh goes out first, and the list then carries the very token
        // that was saved. A look-up with the old token would fail the header check below.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/v1/auth/refresh");
        EXPECT_EQ(requests[1].target, "/v1/workspaces/list");
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + *profile.access_token);
    }
    EXPECT_EQ(testsupport::read_file(olvy_toml()), project_file);
}

// ------------------------------------------------------------------ config context

TEST_F(ConfigCommands, ContextUseAndResetOnlyReport) {
    // Outside a project, nothing is created either.
    for (const char* sub : {"use", "reset"}) {
        // Run before olvy.toml exists; together with the run below that gives values, this shows
        // that `use` and `reset` create neither the project file nor the configuration folder.
        auto r = run({"config", "context", sub, "--output", "json"});
        EXPECT_EQ(r.exit_code, 0) << sub;
        EXPECT_FALSE(fs::exists(olvy_toml())) << sub;
    }
    auto with_values = run({"config", "context", "use", "--workspace", "w1", "--app", "a1", "--env", "prod"});
    EXPECT_EQ(with_values.exit_code, 0);
    EXPECT_FALSE(fs::exists(olvy_toml()));
    EXPECT_FALSE(fs::exists(sb.cli_toml().parent_path()));

    // Holds all three values, yet the rows below expect `<unset>` without options: `use` and
    // `reset` report what the command line gave and do not read the context from this file.
    const std::string project_file = "workspace = \"ws_p\"\napp = \"app_p\"\nenvironment = \"prod\"\n";
    testsupport::write_file(olvy_toml(), project_file);
    const std::string use_note = "workspace/app/environment are project-local and should be set in olvy.toml";
    const std::string reset_note = "nothing was persisted; workspace/app/environment are project-local";
    struct Row {
        std::vector<std::string> args;
        std::string table;
        JsonValue json;
    };
    // In the second row `--workspace` is given twice; the one after `use` wins over the global
    // `g`, and its leading blank is kept. The note appears in the JSON forms only, and missing
    // values are null there where the table prints `<unset>`.
    const Row rows[] = {
        {{"config", "context", "use"},
         "profile: default\nworkspace: <unset>\napp: <unset>\nenvironment: <unset>\n",
         {{"profile", "default"}, {"workspace", nullptr}, {"app", nullptr}, {"environment", nullptr}, {"note", use_note}}},
        {{"--workspace", "g", "config", "context", "use", "--workspace", " w1", "--app", "a1", "--env", "prod"},
         "profile: default\nworkspace:  w1\napp: a1\nenvironment: prod\n",
         {{"profile", "default"}, {"workspace", " w1"}, {"app", "a1"}, {"environment", "prod"}, {"note", use_note}}},
        {{"config", "context", "reset"},
         "profile: default\nworkspace: <unset>\napp: <unset>\nenvironment: <unset>\n",
         {{"profile", "default"}, {"workspace", nullptr}, {"app", nullptr}, {"environment", nullptr},
          {"note", reset_note}}},
        // A profile that does not exist is reported as the default one.
        {{"--profile", "ghost", "config", "context", "reset"},
         "profile: default\nworkspace: <unset>\napp: <unset>\nenvironment: <unset>\n",
         {{"profile", "default"}, {"workspace", nullptr}, {"app", nullptr}, {"environment", nullptr},
          {"note", reset_note}}},
    };
    // Runs each row as table, json and jsonl. No cli.toml exists during the loop, which is why
    // even the row naming `ghost` reports `default`.
    for (const auto& row : rows) {
        auto table = run(row.args);
        EXPECT_EQ(table.out, row.table);
        EXPECT_EQ(table.err, "");
        EXPECT_EQ(table.exit_code, 0);
        auto args = row.args;
        args.insert(args.begin(), {"--output", "json"});
        EXPECT_EQ(run(args).out, row.json.dump(2) + "\n");
        args[1] = "jsonl";
        EXPECT_EQ(run(args).out, row.json.dump() + "\n");
    }

    // An existing active profile is named.
    sb.write_cli_toml("active_profile = \"team\"\n\n[profiles.team]\n");
    EXPECT_EQ(run({"config", "context", "use", "--app", "a"}).out,
              "profile: team\nworkspace: <unset>\napp: a\nenvironment: <unset>\n");

    // Checked at the end for all the runs above, those with values included: both files are as the
    // test wrote them, and the server was not asked.
    EXPECT_EQ(testsupport::read_file(olvy_toml()), project_file);
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"team\"\n\n[profiles.team]\n");
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(ConfigCommands, ContextShowResolvesOptionsThenTheProjectFile) {
    // Outside any project: nothing to look up.
    sb.write_cli_toml("[profiles.default]\n");
    auto bare = run({"config", "context", "show"});
    EXPECT_EQ(bare.out, "profile: default\nworkspace: <unset>\napp: <unset>\nenvironment: <unset>\n");
    EXPECT_EQ(bare.exit_code, 0);
    // The three fields differ here: `app` and `environment` are null when missing, while the
    // workspace is the text `<unset>`.
    EXPECT_EQ(run({"config", "context", "show", "--output", "jsonl"}).out,
              R"({"app":null,"environment":null,"profile":"default","workspace":"<unset>"})"
              "\n");

    // The profile's own workspace is not project context.
    const std::string file = "active_profile = \"default\"\n\n" + signed_in("default", "workspace = \"ws_demo\"\n");
    sb.write_cli_toml(file);
    // The profile is signed in and has a workspace, so a look-up would have been possible. It is
    // not used as context, and the next check shows that the list was not even requested.
    EXPECT_EQ(run({"config", "context", "show"}).out,
              "profile: default\nworkspace: <unset>\napp: <unset>\nenvironment: <unset>\n");
    EXPECT_EQ(list_requests(), 0u);

    // The project file, found from a sub-folder; the workspace shown by name.
    const std::string project_file = "workspace = \" ws_demo \"\napp = \"app_p\"\nenvironment = \"staging\"\n";
    // The id is padded on purpose: it has to be trimmed before it is compared with the list, or
    // `Demo` would not be found for it.
    testsupport::write_file(olvy_toml(), project_file);
    fs::create_directories(project() / "src");
    RunOptions nested;
    // `run` keeps this folder instead of the project folder, so olvy.toml can be found only by
    // going up from `src`.
    nested.cwd = project() / "src";
    auto named = run({"config", "context", "show"}, nested);
    EXPECT_EQ(named.out, "profile: default\nworkspace: Demo\napp: app_p\nenvironment: staging\n");
    EXPECT_EQ(named.err, "");
    // The log was not cleared, but the count was 0 just before, so this one request belongs to the
    // run from the sub-folder.
    EXPECT_EQ(list_requests(), 1u);

    // Global options win; an id the list does not know is shown as given.
    auto global = run({"--output", "json", "--workspace", "ws_other", "--app", "a9", "--environment", "dev", "config",
                       "context", "show"});
    // All three values come from the command line, although the project file sets each of them.
    // `ws_other` has no name to show, so the id itself is printed and the command still succeeds.
    EXPECT_EQ(global.out, JsonValue({{"profile", "default"},
                                     {"workspace", "ws_other"},
                                     {"app", "a9"},
                                     {"environment", "dev"}})
                                  .dump(2) +
                              "\n");
    EXPECT_EQ(testsupport::read_file(olvy_toml()), project_file);
    EXPECT_EQ(sb.read_cli_toml(), file);
    // Starting below the project must not leave a second project file in the folder the run
    // started from.
    EXPECT_FALSE(fs::exists(project() / "src" / "olvy.toml"));
}

TEST_F(ConfigCommands, ContextShowNeverFailsOnTheNameLookup) {
    // The workspace comes from the project file in this test; the profiles written below have none
    // of their own.
    testsupport::write_file(olvy_toml(), "workspace = \"ws_demo\"\n");
    const std::string expected = "profile: default\nworkspace: ws_demo\napp: <unset>\nenvironment: <unset>\n";

    // No token at all: no request, no warning.
    sb.write_cli_toml("[profiles.default]\napi_base_url = \"" + sim.base_url() + "\"\n");
    auto no_token = run({"config", "context", "show"});
    EXPECT_EQ(no_token.out, expected);
    EXPECT_EQ(no_token.err, "");
    EXPECT_EQ(no_token.exit_code, 0);
    // The address works, but without a token no request is tried, so the id is shown straight
    // away.
    EXPECT_TRUE(sim.requests().empty());

    const std::string file = "active_profile = \"default\"\n\n" + signed_in("default");
    sb.write_cli_toml(file);
    // In the third answer the first entry with the id decides: its name is blank, and the later
    // entry with a usable name is not taken in its place. In the fourth `items` is a text and not
    // a list, which must count as no name rather than as an error.
    const platform_sim::Answer answers[] = {
        platform_sim::error_answer(503, "unavailable", "later"),
        closed_connection(),
        platform_sim::json_answer(200, R"({"items":[{"workspace_id":"ws_demo","name":"  "},
                                                     {"workspace_id":"ws_demo","name":"Later"}]})"),
        platform_sim::json_answer(200, R"({"items":"ws_demo"})"),
    };
    for (const auto& answer : answers) {
        sim.script("GET", "/v1/workspaces/list", answer);
        auto r = run({"config", "context", "show"});
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
    // All four answers were used up, so each pass of the loop really asked the server and met its
    // own failure.
    EXPECT_EQ(sim.pending_scripts(), 0u);
    EXPECT_EQ(sb.read_cli_toml(), file);

    // A named profile that does not exist is an error here.
    auto missing = run({"--profile", "ghost", "config", "context", "show"});
    // Failing to find a name is forgiven, failing to find the profile is not. `context use` and
    // `context reset` differ here: they report such a profile as `default`.
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: profile `ghost` not found\n");
    EXPECT_EQ(missing.exit_code, 1);
}

}  // namespace
