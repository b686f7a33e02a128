// `apps use` and `apps context use|show|reset` through the real binary: the
// rows and documents they print, where each value comes from, and that they
// write no file and send nothing.
#include <filesystem>

#include "apps_fixture.hpp"

using namespace appstest;
namespace fs = std::filesystem;

namespace {

// Checks that the context commands only report. `use` prints its own options, `show` prints the
// nearest project file's values, and `reset` prints both as unset. Most cases are rows for
// run_rows, which gives each one a fresh config and folder, runs the binary there, and compares
// output, config, project files and requests. The two tests that need successive runs in one
// folder, or a config without a token, call run directly. The blanks inside the workspace value
// show whether a command trims it.
const std::string kProject = "workspace = \"  ws_p  \"\napp = \"app_p\"\n";

// Rows are written with designated initializers, which must follow the order of declaration, so a
// new field belongs where the rows can name it in turn. The defaults mean no project file and a
// run in the folder itself.
struct ContextRow {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::string> files = {};  // in the working folder
    std::string cwd = "";                           // below the working folder
};

// Folders are not counted, so the empty ones made for a row's cwd do not disturb the comparison
// with the number of files given.
size_t files_below(const fs::path& dir) {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) ++count;
    return count;
}

class AppsContext : public AppsFixture {
protected:
    // An active profile other than "default", a second one, and a stored
    // workspace that none of these commands may read.
    std::string config_text() const {
        const std::string table = "api_base_url = \"" + sim.base_url() + "\"\naccess_token = \"" + token +
                                  "\"\nworkspace = \"ws_profile\"\n";
        // active_profile has to stand before the first table header, or TOML would make it a key
        // of that table. Both profiles hold the same values, so only the printed name tells which
        // one was used.
        return "active_profile = \"ops\"\n\n[profiles.ops]\n" + table + "\n[profiles.other]\n" + table;
    }

    // Writes the row's starting state, runs the command once, and then checks that it succeeded
    // and that the state is still the same.
    void run_rows(const std::vector<ContextRow>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            sim.clear_requests();
            sandbox.write_cli_toml(config_text());
            // A new folder for each row keeps one row's olvy.toml out of the next row's upward
            // search.
            TempDir dir;
            for (const auto& [file, text] : row.files) {
                // A file such as inner/olvy.toml needs its folder before it can be written.
                fs::create_directories((dir.path() / file).parent_path());
                write_file(dir.path() / file, text);
            }
            RunOptions options;
            // An empty cwd leaves the temporary folder itself. One like src/deep holds no file, so
            // it must be created before the run can start there.
            options.cwd = dir.path() / row.cwd;
            fs::create_directories(*options.cwd);

            RunResult r = run(row.args, options);
            EXPECT_EQ(r.out, row.out) << describe(row.args);
            EXPECT_EQ(r.err, "") << describe(row.args);
            EXPECT_EQ(r.exit_code, 0) << describe(row.args);
            // Compared as text, so a config rewritten with the same meaning would fail as well. It
            // also shows that --profile does not become the active profile.
            EXPECT_EQ(sandbox.read_cli_toml(), config_text()) << describe(row.args);
            for (const auto& [file, text] : row.files) EXPECT_EQ(read_file(dir.path() / file), text) << file;
            // The contents were compared above; the count finds an additional file anywhere below
            // the folder.
            EXPECT_EQ(files_below(dir.path()), row.files.size()) << "a file was created";
            EXPECT_TRUE(sim.requests().empty()) << describe(row.args);
        }
    }
};

}  // namespace

// An option left out prints <unset> or null, an empty one prints as empty, and blanks are kept.
// The project file, the stored workspace and the global --workspace and --app fill nothing in.
TEST_F(AppsContext, UseEchoesWhatWasTyped) {
    run_rows({
        {.name = "nothing given: the active profile",
         .args = {"apps", "use"},
         .out = "profile: ops\nworkspace_id: <unset>\napp_id: <unset>\n"},
        {.name = "nothing given, as JSON",
         .args = {"apps", "use", "--output", "json"},
         .out = "{\n  \"app_id\": null,\n  \"profile\": \"ops\",\n  \"workspace_id\": null\n}\n"},
        {.name = "another profile named",
         .args = {"--profile", "other", "apps", "use", "--workspace-id", "w1", "--app-id", "a1"},
         .out = "profile: other\nworkspace_id: w1\napp_id: a1\n"},
        {.name = "empty and blank values are not absent",
         .args = {"apps", "use", "--workspace-id", "", "--app-id", " a 1 "},
         .out = "profile: ops\nworkspace_id: \napp_id:  a 1 \n"},
        {.name = "empty value as one JSON line",
         .args = {"--output", "jsonl", "apps", "use", "--workspace-id="},
         .out = R"({"app_id":null,"profile":"ops","workspace_id":""})"
                "\n"},
        {.name = "global options do not count",
         .args = {"--workspace", "gw", "--app", "ga", "apps", "use"},
         .out = "profile: ops\nworkspace_id: <unset>\napp_id: <unset>\n"},
        {.name = "inside a project: the typed values, the file untouched",
         .args = {"apps", "use", "--workspace-id", "w2", "--app-id", "a2"},
         .out = "profile: ops\nworkspace_id: w2\napp_id: a2\n",
         .files = {{"olvy.toml", kProject}}},
        {.name = "context use, inside a project",
         .args = {"--profile", "other", "apps", "context", "use", "--app-id", "a3"},
         .out = "profile: other\nworkspace_id: <unset>\napp_id: a3\n",
         .files = {{"olvy.toml", kProject}}},
        {.name = "context use as JSON",
         .args = {"apps", "context", "use", "--workspace-id", " w4 ", "--app-id", "", "--output", "json"},
         .out = "{\n  \"app_id\": \"\",\n  \"profile\": \"ops\",\n  \"workspace_id\": \" w4 \"\n}\n"},
    });
}

// The search goes up from the working folder and stops at the first olvy.toml. Files are not
// merged: the inner one has no app, so app_id is null although the outer one names app_p. Values
// are trimmed, and one that is then empty counts as unset without affecting the other.
TEST_F(AppsContext, ShowReadsOnlyTheNearestProjectFile) {
    run_rows({
        {.name = "outside any project",
         .args = {"--workspace", "gw", "--app", "ga", "apps", "context", "show"},
         .out = "profile: ops\nworkspace_id: <unset>\napp_id: <unset>\n"},
        {.name = "a project two folders up, trimmed",
         .args = {"--profile", "other", "apps", "context", "show"},
         .out = "profile: other\nworkspace_id: ws_p\napp_id: app_p\n",
         .files = {{"olvy.toml", kProject}},
         .cwd = "src/deep"},
        {.name = "the nearest file wins",
         .args = {"apps", "context", "show", "--output", "jsonl"},
         .out = R"({"app_id":null,"profile":"ops","workspace_id":"ws_inner"})"
                "\n",
         .files = {{"olvy.toml", kProject}, {"inner/olvy.toml", "workspace = \"ws_inner\"\n"}},
         .cwd = "inner"},
        {.name = "a blank workspace counts as absent",
         .args = {"apps", "context", "show"},
         .out = "profile: ops\nworkspace_id: <unset>\napp_id: app_p\n",
         .files = {{"olvy.toml", "workspace = \"   \"\napp = \"app_p\"\n"}}},
        {.name = "an unreadable file counts as absent",
         .args = {"apps", "context", "show"},
         .out = "profile: ops\nworkspace_id: <unset>\napp_id: <unset>\n",
         .files = {{"olvy.toml", "workspace = [unclosed\n"}}},
    });
}

// Needs two runs in the same folder, which run_rows cannot give because it makes a new one per
// row.
TEST_F(AppsContext, ShowAfterUseStillReadsTheProjectFile) {
    sandbox.write_cli_toml(config_text());
    write_file(workdir.path() / "olvy.toml", kProject);
    ASSERT_EQ(run({"apps", "context", "use", "--workspace-id", "w9", "--app-id", "a9"}).exit_code, 0);
    RunResult r = run({"apps", "context", "show"});
    // Neither w9 nor a9 appears: `use` stored nothing that `show` could read back.
    EXPECT_EQ(r.out, "profile: ops\nworkspace_id: ws_p\napp_id: app_p\n");
    EXPECT_EQ(read_file(workdir.path() / "olvy.toml"), kProject);
}

// The project file names both values, and still both are printed as unset; run_rows then checks
// that the file was left as it was.
TEST_F(AppsContext, ResetReportsBothUnsetAndChangesNothing) {
    run_rows({
        {.name = "inside a project",
         .args = {"apps", "context", "reset"},
         .out = "profile: ops\nworkspace_id: <unset>\napp_id: <unset>\n",
         .files = {{"olvy.toml", kProject}}},
        {.name = "the named profile",
         .args = {"--profile", "other", "--output", "json", "apps", "context", "reset"},
         .out = "{\n  \"app_id\": null,\n  \"profile\": \"other\",\n  \"workspace_id\": null\n}\n",
         .files = {{"olvy.toml", kProject}}},
    });
}

TEST_F(AppsContext, RefusedWithoutAStoredToken) {
    const std::vector<std::vector<std::string>> runs = {
        {"apps", "use", "--workspace-id", "w"},
        {"apps", "context", "use"},
        {"apps", "context", "show"},
        {"apps", "context", "reset"},
    };
    // A missing token line and a token of blanks alone are refused alike.
    for (const char* stored : {"", "access_token = \"  \"\n"}) {
        const std::string text = "[profiles.default]\napi_base_url = \"" + sim.base_url() + "\"\n" + stored;
        sandbox.write_cli_toml(text);
        for (const auto& argv : runs) {
            RunOptions options;
            options.env["OLVY_ACCESS_TOKEN"] = token;  // does not count
            RunResult r = run(argv, options);
            EXPECT_EQ(r.out, "") << describe(argv);
            // Exit 1, not the 2 of a usage error, even for the rows whose options are complete.
            EXPECT_EQ(r.err, "error: authorization required: run `olvy auth login`\n") << describe(argv);
            EXPECT_EQ(r.exit_code, 1) << describe(argv);
        }
        EXPECT_EQ(sandbox.read_cli_toml(), text);
    }
    EXPECT_TRUE(sim.requests().empty());
}
