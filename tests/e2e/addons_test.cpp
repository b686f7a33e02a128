// The addons commands through the real binary against the stand-in platform,
// without a console: one table of rows per group of subcommands (argv,
// starting files, scripted answers; then stdout, stderr, exit code and every
// request received), the parser's refusals and help, and a lifecycle run
// against the stand-in's own add-ons.
#include "apps_fixture.hpp"
#include "json.hpp"

using namespace appstest;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

// Comes with exit code 2 when id, code and target are all missing or blank and there is no console
// to open a picker on. It is raised before the confirmation check, so a bare `addons delete`
// yields this text and not kNotConfirmed.
const std::string kNoIdentifier =
    "addon identifier is required; provide --addon-id, --addon-code, or positional target";
// Comes with exit code 1 once the add-on is known. With a code the list request has therefore
// already been sent when this appears; with an id nothing has been sent.
const std::string kNotConfirmed =
    "addon delete is destructive; re-run with --yes to confirm container/volume/data removal";
// The command adds the second line to the platform's refusal and exits with 1. Expected for
// catalog, contracts, list, show and the list step of `open`. The code lookup inside `delete` is
// different: it passes kForbidden on bare, with exit code 11.
const std::string kReadRefused = kForbidden + "\nrequired permission: addons.read";
// The counterpart for the commands that change something: create, suspend, resume and delete.
const std::string kWriteRefused = kForbidden + "\nrequired permission: addons.write";
// A bare JSON member without braces, to be wrapped into a body. `ws_1` is the workspace that rows
// get from the default profile.
const std::string kWs = R"("workspace_id":"ws_1")";
// Expected on standard error in every output mode, so that standard output holds nothing but the
// result rows or the JSON.
const std::string kStudioNotes =
    "Studio session created for addon `ADD-1` (type: postgres).\n"
    "Connection details and the session link have been sent to your email. Check your inbox.\n";
// `st_1` is taken from the session answer. The status and the next step do not depend on it: with
// an empty answer the same two lines appear and the session id prints as `-`.
const std::string kStudioRows =
    "addon_id: p1\naddon_type: postgres\nsession_id: st_1\nstatus: session_created\n"
    "next_step: check your email for the connection link\n";

// One run of the binary and all that is expected of it. The defaults are strict: a row that leaves
// out `out`, `err` or `sent` demands empty output and no requests. Rows are written with
// designated initializers, which must follow the declaration order, so a new field has to be
// placed where existing rows can still name their fields in sequence.
struct Row {
    std::string name;
    std::vector<std::string> args;
    // Scripted for the simulator before the run. Each one has to be used up, so a row must not
    // list an answer the command does not ask for.
    std::vector<Scripted> answers = {};
    std::string out = "";
    // Compared in full, so an unexpected extra warning fails the row.
    std::string err = "";  // all of standard error
    int exit_code = 0;
    // The complete traffic, not a selection. Left empty it states that the command stops before it
    // contacts the platform.
    std::vector<SentRequest> sent = {};
    std::map<std::string, std::string> files = {};      // in the working folder
    // Unset and empty differ: unset gives the default workspace, while `""` writes a profile
    // without one, as the rows about a missing workspace need. A row that wants an extra setting
    // and the workspace has to repeat kProfileWorkspace in its text.
    std::optional<std::string> profile = std::nullopt;  // the profile's extra lines; else its workspace
};

class Addons : public AppsFixture {
protected:
    // Gives each row a clean request log, its own profile and a new working folder, runs the
    // binary once and compares both streams, the exit code and the traffic. The simulator is
    // shared by all rows, which is why leftovers are checked at the end of each.
    void run_rows(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            sim.clear_requests();
            // Written for every row, also for those that use the default, because the profile of
            // the row before would otherwise remain in force.
            write_profile(row.profile.value_or(kProfileWorkspace));
            // A new folder per row keeps one row's `olvy.toml` from supplying the app or workspace
            // of the next.
            TempDir dir;
            for (const auto& [file, text] : row.files) write_file(dir.path() / file, text);
            // Rows name paths without the version part, so `/addons/list` is scripted as
            // `/v1/addons/list`.
            for (const auto& scripted : row.answers) sim.script("POST", "/v1" + scripted.path, scripted.answer);
            RunOptions options;
            // The project file is picked up from the working folder, so the binary has to start
            // where the row's files were written.
            options.cwd = dir.path();

            RunResult r = run(row.args, options);
            // These comparisons use EXPECT, so a failing row reports output, exit code and
            // requests together.
            EXPECT_EQ(r.out, row.out) << describe(row.args);
            EXPECT_EQ(r.err, row.err) << describe(row.args);
            EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.args);
            expect_sent(row.sent, describe(row.args));
            // ASSERT ends the table here, since an unused answer would be served to a later row
            // that posts to the same path and make that row fail for the wrong reason.
            ASSERT_EQ(sim.pending_scripts(), 0u) << "an answer was not asked for";
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- catalogue, contracts, list

TEST_F(Addons, CatalogContractsAndList) {
    // Catalogue and contracts send the workspace and nothing else.
    const std::string ws_body = "{" + kWs + "}";
    // Options that were not given travel as explicit nulls rather than being left out. The
    // workspace is the one value the command fills in by itself.
    const std::string list_nulls = R"({"app_id":null,"limit":null,"offset":null,"workspace_id":"ws_1"})";
    // Four record shapes. The first is flat with a full `runtime`. The second is wrapped in
    // `addon`, uses the short keys `id`, `code`, `type` and `status`, and has a null runtime. The
    // third has a numeric id and keeps `ready`, `ready_at` and `allocation` on the entry itself.
    // The fourth has a null `addon_status` beside a filled `status`, a `ready` that is text and a
    // `ready_at` that is a number.
    const std::string four_items =
        R"({"items":[)"
        R"({"addon_id":"a1","addon_code":"ADD-1","addon_type":"postgres","addon_status":"running","app_id":"shop",)"
        R"("runtime":{"ready":true,"ready_at":"2024-03-05T07:08:09Z","allocation":{"engine":"postgres","host":"db","port":5432}}},)"
        R"({"addon":{"id":"a2","code":"C2","type":"redis","status":"suspended"},"runtime":null},)"
        R"({"id":7,"ready":true,"ready_at":"","allocation":{"host":"h"}},)"
        R"({"addon_id":"a4","addon_status":null,"status":"x","runtime":{"ready":"true","ready_at":5}}]})";

    run_rows({
        {.name = "catalog: strings only, untrimmed",
         .args = {"addons", "catalog"},
         .answers = {reply("/addons/catalog",
                           R"({"items":[{"addon_type":" postgres","runtime_backend":"pg"},{"addon_type":5},"x"]})")},
         .out = "count: 3\naddon_type:  postgres\nruntime_backend: pg\naddon_type: -\nruntime_backend: -\n"
                "addon_type: -\nruntime_backend: -\n",
         .sent = {v1_post("/addons/catalog", ws_body)}},
        {.name = "catalog without items",
         .args = {"addons", "catalog"},
         .answers = {reply("/addons/catalog", R"({"types":[]})")},
         .out = "count: 0\n",
         .sent = {v1_post("/addons/catalog", ws_body)}},
        {.name = "catalog as pretty JSON",
         .args = {"addons", "catalog", "--output", "json"},
         .answers = {reply("/addons/catalog", R"({"items":[]})")},
         .out = "{\n  \"response\": {\n    \"items\": []\n  }\n}\n",
         .sent = {v1_post("/addons/catalog", ws_body)}},
        {.name = "catalog refused",
         .args = {"addons", "catalog"},
         .answers = {refuse("/addons/catalog")},
         .err = error_line(kReadRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/catalog", ws_body)}},
        {.name = "contracts",
         .args = {"addons", "migrations-contracts"},
         .answers = {reply("/addons/migrations/contracts", R"({"schema_version":"v3"})")},
         .out = "migration_schema: v3\n",
         .sent = {v1_post("/addons/migrations/contracts", ws_body)}},
        {.name = "contracts without a text version, as a JSON line",
         .args = {"addons", "migrations-contracts", "--output", "jsonl"},
         .answers = {reply("/addons/migrations/contracts", R"({"schema_version":3})")},
         .out = "{\"response\":{\"schema_version\":3}}\n",
         .sent = {v1_post("/addons/migrations/contracts", ws_body)}},
        {.name = "contracts without a text version",
         .args = {"addons", "migrations-contracts"},
         .answers = {reply("/addons/migrations/contracts", R"({"schema_version":3})")},
         .out = "migration_schema: unknown\n",
         .sent = {v1_post("/addons/migrations/contracts", ws_body)}},
        {.name = "contracts refused",
         .args = {"addons", "migrations-contracts"},
         .answers = {refuse("/addons/migrations/contracts")},
         .err = error_line(kReadRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/migrations/contracts", ws_body)}},
        {.name = "list: rows of every shape; neither --app nor the project file is the app",
         .args = {"--app", "g", "addons", "list"},
         .answers = {reply("/addons/list", four_items)},
         .out = "items_count: 4\nready_count: 1\n"
                "addon_type: postgres\naddon_code: ADD-1\naddon_id: a1\napp_id: shop\nstatus: running\n"
                "runtime_ready: true\nruntime_state: running\nruntime_endpoint: postgresql://db:5432\n"
                "runtime_ready_at: 05/03/2024 07:08:09 UTC\n"
                "addon_type: redis\naddon_code: C2\naddon_id: a2\napp_id: unknown\nstatus: suspended\n"
                "runtime_ready: false\nruntime_state: stopped\nruntime_endpoint: n/a\nruntime_ready_at: n/a\n"
                "addon_type: unknown\naddon_code: unknown\naddon_id: 7\napp_id: unknown\nstatus: unknown\n"
                "runtime_ready: true\nruntime_state: running\nruntime_endpoint: tcp://h\nruntime_ready_at: \n"
                "addon_type: unknown\naddon_code: unknown\naddon_id: a4\napp_id: unknown\nstatus: unknown\n"
                "runtime_ready: false\nruntime_state: stopped\nruntime_endpoint: n/a\nruntime_ready_at: n/a\n",
         .sent = {v1_post("/addons/list", list_nulls)},
         .files = {{"olvy.toml", "app = \"file-app\"\n"}}},
        {.name = "list: its own app, limit and offset as given",
         .args = {"addons", "list", "--app-id", " a ", "--limit", "+20", "--offset", "0", "--output", "jsonl"},
         .answers = {reply("/addons/list", R"({"items":[]})")},
         .out = "{\"response\":{\"items\":[]}}\n",
         .sent = {v1_post("/addons/list", R"({"app_id":" a ","limit":20,"offset":0,"workspace_id":"ws_1"})")}},
        {.name = "list: no items array",
         .args = {"addons", "list", "--limit", "18446744073709551615"},
         .answers = {reply("/addons/list", R"({"items":{}})")},
         .out = "items_count: 0\nready_count: 0\n",
         .sent = {v1_post("/addons/list",
                          R"({"app_id":null,"limit":18446744073709551615,"offset":null,"workspace_id":"ws_1"})")}},
        {.name = "list: platform text loses escapes and controls in the table",
         .args = {"addons", "list"},
         .answers = {reply("/addons/list", R"({"items":[{"addon_code":"AD\u001b[31mD-\u00071","addon_type":"re\tdis"}]})")},
         .out = "items_count: 1\nready_count: 0\naddon_type: re\tdis\naddon_code: ADD-1\naddon_id: unknown\n"
                "app_id: unknown\nstatus: unknown\nruntime_ready: false\nruntime_state: stopped\n"
                "runtime_endpoint: n/a\nruntime_ready_at: n/a\n",
         .sent = {v1_post("/addons/list", list_nulls)}},
        {.name = "list as pretty JSON",
         .args = {"addons", "list", "--output", "json"},
         .answers = {reply("/addons/list", R"({"items":[{"addon_id":"a1"}]})")},
         .out = "{\n  \"response\": {\n    \"items\": [\n      {\n        \"addon_id\": \"a1\"\n      }\n    ]\n  }\n}\n",
         .sent = {v1_post("/addons/list", list_nulls)}},
        {.name = "list refused",
         .args = {"addons", "list"},
         .answers = {refuse("/addons/list")},
         .err = error_line(kReadRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/list", list_nulls)}},
        {.name = "the project file's workspace in the body, --workspace only in the header",
         .args = {"--workspace", "ws_cli", "addons", "catalog"},
         .answers = {reply("/addons/catalog", "{}")},
         .out = "count: 0\n",
         .sent = {v1_post("/addons/catalog", R"({"workspace_id":"ws_file"})", "ws_cli")},
         .files = {{"olvy.toml", "workspace = \"ws_file\"\n"}}},
        {.name = "the profile's workspace in the body, --workspace only in the header",
         .args = {"--workspace", "ws_cli", "addons", "catalog"},
         .answers = {reply("/addons/catalog", "{}")},
         .out = "count: 0\n",
         .sent = {v1_post("/addons/catalog", ws_body, "ws_cli")}},
        {.name = "--workspace stands in where nothing else names one",
         .args = {"--workspace", " ws_x ", "addons", "catalog"},
         .answers = {reply("/addons/catalog", "{}")},
         .out = "count: 0\n",
         .sent = {v1_post("/addons/catalog", R"({"workspace_id":"ws_x"})", "ws_x")},
         .profile = ""},
        {.name = "no workspace anywhere",
         .args = {"addons", "catalog"},
         .err = error_line(kNoWorkspace),
         .exit_code = 2,
         .profile = ""},
        {.name = "a blank --workspace is no workspace",
         .args = {"--workspace", "  ", "addons", "catalog"},
         .err = error_line(kNoWorkspace),
         .exit_code = 2,
         .profile = ""},
    });
}

// ---------------------------------------------------------------- show, create, suspend, resume

TEST_F(Addons, ShowCreateSuspendResume) {
    // Holds competing values to pin down which one is shown. `addon_status` beats `status`, and
    // the runtime beside the record beats the one inside it, so `runtime_ready` is false. The code
    // keeps its blanks in the output.
    const std::string full =
        R"({"addon":{"addon_id":"a1","addon_code":" ADD-1 ","addon_status":"running","status":"x","runtime":{"ready":true}},)"
        R"("runtime":{"ready":false,"ready_at":"2024-03-05T07:08:09Z"}})";
    // The secret that was not given is sent as null, not dropped. Used by the accepted and the
    // refused create, which must send the same body.
    const std::string create_body =
        R"({"addon_type":"redis","app_id":"a1","secret_key":null,"secret_value":"v","workspace_id":"ws_1"})";
    // The last of the three checks in `create`, so it needs a workspace and an app to be reached.
    const std::string kNoType = "addon type is required; provide --addon-type postgres|mysql|mongodb|redis|minio";

    // The three failing create rows fix the order of checks: workspace, app, type. The app comes
    // from `--app-id`, then `--app`, then the project file. `--app` is trimmed, ` g ` becoming
    // `g`, while secrets pass through untouched, even an empty one. `show` reads its rows from the
    // answer, and a null `addon` hides the id beside it. `suspend` and `resume` print the id that
    // was asked for and read the status from the top level: the number 7 is skipped in favour of
    // `status`, and a status inside `addon` is not seen, hence `-`.
    run_rows({
        {.name = "show: a blank-padded id asks for no list",
         .args = {"addons", "show", "--addon-id", " a1 "},
         .answers = {reply("/addons/show", full)},
         .out = "addon_id: a1\naddon_code:  ADD-1 \nstatus: running\nruntime_ready: false\n"
                "runtime_ready_at: 05/03/2024 07:08:09 UTC\n",
         .sent = {v1_post("/addons/show", addon_body("a1"))}},
        {.name = "show: nothing readable gives status ok",
         .args = {"addons", "show", "--addon-id", "a1"},
         .answers = {reply("/addons/show", R"({"addon_id":5,"status":"running","runtime":{"ready":"true"}})")},
         .out = "status: ok\n",
         .sent = {v1_post("/addons/show", addon_body("a1"))}},
        {.name = "show: a null record, the runtime beside it",
         .args = {"addons", "show", "--addon-id", "a1"},
         .answers = {reply("/addons/show", R"({"addon":null,"addon_id":"top","runtime":{"ready":true}})")},
         .out = "runtime_ready: true\n",
         .sent = {v1_post("/addons/show", addon_body("a1"))}},
        {.name = "show as pretty JSON",
         .args = {"addons", "show", "--addon-id", "a1", "--output", "json"},
         .answers = {reply("/addons/show", "{}")},
         .out = "{\n  \"response\": {}\n}\n",
         .sent = {v1_post("/addons/show", addon_body("a1"))}},
        {.name = "show as a JSON line",
         .args = {"addons", "show", "--addon-id", "a1", "--output", "jsonl"},
         .answers = {reply("/addons/show", R"({"addon":{"addon_id":"a1"}})")},
         .out = "{\"response\":{\"addon\":{\"addon_id\":\"a1\"}}}\n",
         .sent = {v1_post("/addons/show", addon_body("a1"))}},
        {.name = "show: an empty id and no console",
         .args = {"addons", "show", "--addon-id="},
         .err = error_line(kNoIdentifier),
         .exit_code = 2},
        {.name = "show refused",
         .args = {"addons", "show", "--addon-id", "a1"},
         .answers = {refuse("/addons/show")},
         .err = error_line(kReadRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/show", addon_body("a1"))}},
        {.name = "create: only the secret value",
         .args = {"addons", "create", "--addon-type", "redis", "--app-id", "a1", "--secret-value", "v"},
         .answers = {reply("/addons/create", R"({"addon":{"addon_id":"n1","addon_status":"provisioning"}})")},
         .out = "addon_id: n1\nstatus: provisioning\n",
         .sent = {v1_post("/addons/create", create_body)}},
        {.name = "create: the global --app, secret texts unchanged",
         .args = {"--app", " g ", "addons", "create", "--addon-type", "minio", "--secret-key", " K ", "--secret-value",
                  ""},
         .answers = {reply("/addons/create", "{}")},
         .out = "status: ok\n",
         .sent = {v1_post("/addons/create",
                          R"({"addon_type":"minio","app_id":"g","secret_key":" K ","secret_value":"","workspace_id":"ws_1"})")}},
        {.name = "create: --app-id wins over --app",
         .args = {"--app", "g", "addons", "create", "--addon-type", "mysql", "--app-id", "a1", "--output", "jsonl"},
         .answers = {reply("/addons/create", R"({"ok":true})")},
         .out = "{\"response\":{\"ok\":true}}\n",
         .sent = {v1_post("/addons/create",
                          R"({"addon_type":"mysql","app_id":"a1","secret_key":null,"secret_value":null,"workspace_id":"ws_1"})")}},
        {.name = "create: the project file's app",
         .args = {"addons", "create", "--addon-type", "postgres"},
         .answers = {reply("/addons/create", "{}")},
         .out = "status: ok\n",
         .sent = {v1_post("/addons/create",
                          R"({"addon_type":"postgres","app_id":"file-app","secret_key":null,"secret_value":null,"workspace_id":"ws_1"})")},
         .files = {{"olvy.toml", "app = \"file-app\"\n"}}},
        {.name = "create: the app comes before the type",
         .args = {"addons", "create"},
         .err = error_line(kNoApp),
         .exit_code = 2},
        {.name = "create: then the type",
         .args = {"addons", "create", "--app-id", "a1"},
         .err = error_line(kNoType),
         .exit_code = 2},
        {.name = "create: the workspace comes first",
         .args = {"addons", "create"},
         .err = error_line(kNoWorkspace),
         .exit_code = 2,
         .profile = ""},
        {.name = "create refused",
         .args = {"addons", "create", "--addon-type", "redis", "--app-id", "a1", "--secret-value", "v"},
         .answers = {refuse("/addons/create")},
         .err = error_line(kWriteRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/create", create_body)}},
        {.name = "suspend",
         .args = {"addons", "suspend", "--addon-id", "a1"},
         .answers = {reply("/addons/suspend", R"({"addon_status":7,"status":"suspended"})")},
         .out = "addon_id: a1\nstatus: suspended\n",
         .sent = {v1_post("/addons/suspend", addon_body("a1"))}},
        {.name = "resume without a status",
         .args = {"addons", "resume", "--addon-id", "a1"},
         .answers = {reply("/addons/resume", R"({"addon":{"addon_status":"running"}})")},
         .out = "addon_id: a1\nstatus: -\n",
         .sent = {v1_post("/addons/resume", addon_body("a1"))}},
        {.name = "resume as pretty JSON",
         .args = {"addons", "resume", "--addon-id", "a1", "--output", "json"},
         .answers = {reply("/addons/resume", R"({"addon_status":"running"})")},
         .out = "{\n  \"response\": {\n    \"addon_status\": \"running\"\n  }\n}\n",
         .sent = {v1_post("/addons/resume", addon_body("a1"))}},
        {.name = "suspend as a JSON line",
         .args = {"addons", "suspend", "--addon-id", "a1", "--output", "jsonl"},
         .answers = {reply("/addons/suspend", "{}")},
         .out = "{\"response\":{}}\n",
         .sent = {v1_post("/addons/suspend", addon_body("a1"))}},
        {.name = "suspend: no identifier and no console",
         .args = {"addons", "suspend", "--app-id", "a1"},
         .err = error_line(kNoIdentifier),
         .exit_code = 2},
        {.name = "suspend refused",
         .args = {"addons", "suspend", "--addon-id", "a1"},
         .answers = {refuse("/addons/suspend")},
         .err = error_line(kWriteRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/suspend", addon_body("a1"))}},
        {.name = "resume refused",
         .args = {"addons", "resume", "--addon-id", "a1"},
         .answers = {refuse("/addons/resume")},
         .err = error_line(kWriteRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/resume", addon_body("a1"))}},
        {.name = "apply: the app before any request",
         .args = {"addons", "apply", "--addon-type", "redis"},
         .err = error_line(kNoApp),
         .exit_code = 2},
        {.name = "apply: after the frame",
         .args = {"addons", "apply"},
         .err = error_line(kNoWorkspace),
         .exit_code = 2,
         .profile = ""},
    });
}

// ---------------------------------------------------------------- identifiers and delete

TEST_F(Addons, IdentifiersAndDelete) {
    // Each record is there for one lookup rule. `ADD-3` is deleted yet can still be found by code.
    // `ADD-2` occurs twice, first wrapped and padded with blanks, so the first match has to win
    // and its id has to go out as `a2`. `ADD-5` has `id` but no `addon_id`. `ADD-6` occurs twice
    // as well, and its first record has a blank id: the lookup must fail there instead of moving
    // on to `a6`.
    const std::string listed =
        R"({"items":[)"
        R"({"addon_id":"gone","addon_code":"ADD-3","addon_status":"deleted"},)"
        R"({"addon":{"addon_id":" a2 ","addon_code":" ADD-2 "}},)"
        R"({"addon_id":"x1","addon_code":"ADD-2"},)"
        R"({"addon_code":"ADD-5","id":"only-id"},)"
        R"({"addon_id":"  ","addon_code":"ADD-6"},)"
        R"({"addon_id":"a6","addon_code":"ADD-6"}]})";
    // The answer for both rows that resolve to `a2`. Its wrapped record supplies the two lines
    // they print.
    const std::string deleted = R"({"addon":{"addon_id":"a2","addon_status":"deleted"}})";
    // Takes a piece of JSON rather than plain text, because the filter is either the bare word
    // `null` or a string with its quotes. Limit and offset are fixed, so one request covers the
    // lookup.
    auto lookup = [&](const std::string& app_json) {
        return v1_post("/addons/list",
                       R"({"app_id":)" + app_json + R"(,"limit":500,"offset":0,"workspace_id":"ws_1"})");
    };

    // An id beats a code and a code beats the target. A target counts as a code if it starts with
    // `ADD-` in capitals: `ADD-2` leads to a list request, while ` add-2 ` and `xADD-2` are sent
    // as ids, trimmed. The comparison of codes itself ignores case and outer blanks, so
    // `--addon-code " add-2"` finds ` ADD-2 `. For the filter `--app-id` beats `--app`, and here
    // the global value keeps its blanks. The rows without `--yes` show that a code is resolved
    // before the command refuses to go on.
    run_rows({
        {.name = "delete: --yes and a blank-padded id",
         .args = {"--yes", "addons", "delete", "--addon-id", " a1 "},
         .answers = {reply("/addons/delete", R"({"addon":{"addon_id":"a1","addon_status":"deleted"}})")},
         .out = "addon_id: a1\nstatus: deleted\n",
         .sent = {v1_post("/addons/delete", addon_body("a1"))}},
        {.name = "delete: a code in another case, an app from --app-id",
         .args = {"--yes", "--app", "g", "addons", "delete", "--addon-code", " add-2", "--app-id", "a"},
         .answers = {reply("/addons/list", listed), reply("/addons/delete", deleted)},
         .out = "addon_id: a2\nstatus: deleted\n",
         .sent = {lookup(R"("a")"), v1_post("/addons/delete", addon_body("a2"))}},
        {.name = "delete: an ADD- target is a code; the global --app untrimmed",
         .args = {"--yes", "--app", " g ", "addons", "delete", "ADD-2"},
         .answers = {reply("/addons/list", listed), reply("/addons/delete", deleted)},
         .out = "addon_id: a2\nstatus: deleted\n",
         .sent = {lookup(R"(" g ")"), v1_post("/addons/delete", addon_body("a2"))}},
        {.name = "delete: an add- target is an id",
         .args = {"--yes", "addons", "delete", " add-2 "},
         .answers = {reply("/addons/delete", "{}")},
         .out = "status: ok\n",
         .sent = {v1_post("/addons/delete", addon_body("add-2"))}},
        {.name = "delete: ADD- elsewhere than at the start is an id",
         .args = {"--yes", "addons", "delete", "xADD-2"},
         .answers = {reply("/addons/delete", "{}")},
         .out = "status: ok\n",
         .sent = {v1_post("/addons/delete", addon_body("xADD-2"))}},
        {.name = "delete: a deleted add-on is found by code",
         .args = {"--yes", "addons", "delete", "--addon-code", "ADD-3", "--output", "jsonl"},
         .answers = {reply("/addons/list", listed), reply("/addons/delete", R"({"ok":1})")},
         .out = "{\"response\":{\"ok\":1}}\n",
         .sent = {lookup("null"), v1_post("/addons/delete", addon_body("gone"))}},
        {.name = "delete: the code wins over the target, the id over both",
         .args = {"--yes", "addons", "delete", "--addon-code", "ADD-3", "ADD-2"},
         .answers = {reply("/addons/list", listed), reply("/addons/delete", "{}")},
         .out = "status: ok\n",
         .sent = {lookup("null"), v1_post("/addons/delete", addon_body("gone"))}},
        {.name = "delete: the id wins over code and target",
         .args = {"--yes", "addons", "delete", "--addon-code", "ADD-3", "--addon-id", "i", "ADD-2"},
         .answers = {reply("/addons/delete", "{}")},
         .out = "status: ok\n",
         .sent = {v1_post("/addons/delete", addon_body("i"))}},
        {.name = "delete: the first match has no usable addon_id",
         .args = {"--yes", "addons", "delete", "ADD-6"},
         .answers = {reply("/addons/list", listed)},
         .err = error_line("matched addon code has no addon_id"),
         .exit_code = 1,
         .sent = {lookup("null")}},
        {.name = "delete: the lookup reads the record's addon_id only",
         .args = {"--yes", "addons", "delete", "ADD-5"},
         .answers = {reply("/addons/list", listed)},
         .err = error_line("matched addon code has no addon_id"),
         .exit_code = 1,
         .sent = {lookup("null")}},
        {.name = "delete: an unknown code",
         .args = {"--yes", "addons", "delete", "--addon-code", " add-9 "},
         .answers = {reply("/addons/list", listed)},
         .err = error_line("addon code `add-9` not found"),
         .exit_code = 1,
         .sent = {lookup("null")}},
        {.name = "delete: a list without items",
         .args = {"--yes", "addons", "delete", "ADD-1"},
         .answers = {reply("/addons/list", R"({"items":null})")},
         .err = error_line("addons list returned no items field"),
         .exit_code = 1,
         .sent = {lookup("null")}},
        {.name = "delete: a refused lookup names no permission",
         .args = {"--yes", "addons", "delete", "ADD-1"},
         .answers = {refuse("/addons/list")},
         .err = error_line(kForbidden),
         .exit_code = 11,
         .sent = {lookup("null")}},
        {.name = "delete without --yes and no console, the id given",
         .args = {"addons", "delete", "--addon-id", "a1"},
         .err = error_line(kNotConfirmed),
         .exit_code = 1},
        {.name = "delete without --yes: the code is looked up first",
         .args = {"addons", "delete", "ADD-2"},
         .answers = {reply("/addons/list", listed)},
         .err = error_line(kNotConfirmed),
         .exit_code = 1,
         .sent = {lookup("null")}},
        {.name = "delete: no identifier comes before the guard",
         .args = {"addons", "delete"},
         .err = error_line(kNoIdentifier),
         .exit_code = 2},
        {.name = "delete: a blank id, code and target",
         .args = {"--yes", "addons", "delete", "--addon-id", " ", "--addon-code", "", " \t "},
         .err = error_line(kNoIdentifier),
         .exit_code = 2},
        {.name = "delete refused",
         .args = {"--yes", "addons", "delete", "a1"},
         .answers = {refuse("/addons/delete")},
         .err = error_line(kWriteRefused),
         .exit_code = 1,
         .sent = {v1_post("/addons/delete", addon_body("a1"))}},
    });
}

// ---------------------------------------------------------------- open

TEST_F(Addons, OpenStudioSession) {
    // Minio is no database, so a single candidate remains and is taken without a question, even
    // where there is no console.
    const std::string one_db =
        R"({"items":[{"addon_id":"p1","addon_type":"postgres","addon_code":"ADD-1"},{"addon_id":"m1","addon_type":"minio"}]})";
    // Two real candidates. Without a console the choice has to be narrowed by `--addon-type` or
    // `--addon-id`; otherwise the command stops after the list.
    const std::string two_db =
        R"({"items":[{"addon_id":"p1","addon_type":"postgres","addon_code":"ADD-1"},{"addon_id":"r1","addon_type":"redis"}]})";
    // `header`: the workspace header the request carries.
    auto list = [](const std::string& app, const std::string& ws = "ws_1",
                   const std::optional<std::string>& header = std::nullopt) {
        // The app is quoted here, unlike in the delete lookup, because `open` does not go on
        // without one. Rows pass a header where the workspace comes from `--workspace` or the
        // project file, and leave it out where the profile supplies it.
        return v1_post("/addons/list",
                       R"({"app_id":")" + app + R"(","limit":500,"offset":0,"workspace_id":")" + ws + R"("})", header);
    };
    // Every row that gets as far as a session ends up with `p1`, so id and type are fixed and the
    // app, workspace and header vary.
    auto session = [](const std::string& app, const std::string& ws = "ws_1",
                      const std::optional<std::string>& header = std::nullopt) {
        return v1_post("/addons/studio/session",
                       R"({"addon_id":"p1","addon_type":"postgres","app_id":")" + app + R"(","workspace_id":")" + ws +
                           R"("})",
                       header);
    };
    // Shared by the rows that expect `session_id: st_1`. The id appears in the text output, while
    // the JSON modes show an empty `response` in its place.
    const Scripted session_ok = reply("/addons/studio/session", R"({"session_id":"st_1"})");

    // `open` resolves the workspace in its own order: `--workspace` goes into the body ahead of
    // the profile's, where the catalogue would keep the profile's. The app comes from `--app`, the
    // project file, then the profile, each trimmed, and a blank `--app` counts as absent. A
    // missing app ends with exit code 1 here, not 2 as in `create`. The printed code is stripped
    // of control sequences, so the padded-out form still reads `ADD-1`. A refused session names
    // another permission than a refused list. Without `--db` nothing is sent, but a missing
    // workspace is reported first.
    run_rows({
        {.name = "one candidate, taken silently",
         .args = {"--app", " a1 ", "addons", "open", "--db", "--no-open-browser"},
         .answers = {reply("/addons/list", one_db), session_ok},
         .out = kStudioRows,
         .err = kStudioNotes,
         .sent = {list("a1"), session("a1")}},
        {.name = "JSON leaves the session answer out",
         .args = {"--app", "a1", "addons", "open", "--db", "--output", "json"},
         .answers = {reply("/addons/list", one_db), session_ok},
         .out = "{\n  \"request\": {\n    \"addon_id\": \"p1\",\n    \"addon_type\": \"postgres\",\n"
                "    \"app_id\": \"a1\",\n    \"workspace_id\": \"ws_1\"\n  },\n  \"response\": {}\n}\n",
         .err = kStudioNotes,
         .sent = {list("a1"), session("a1")}},
        {.name = "a JSON line",
         .args = {"--app", "a1", "addons", "open", "--db", "--output", "jsonl"},
         .answers = {reply("/addons/list", one_db), session_ok},
         .out = R"({"request":{"addon_id":"p1","addon_type":"postgres","app_id":"a1","workspace_id":"ws_1"},"response":{}})"
                "\n",
         .err = kStudioNotes,
         .sent = {list("a1"), session("a1")}},
        {.name = "its own workspace: a non-blank --workspace",
         .args = {"--workspace", " ws_x ", "--app", "a1", "addons", "open", "--db"},
         .answers = {reply("/addons/list", one_db), reply("/addons/studio/session", "{}")},
         .out = "addon_id: p1\naddon_type: postgres\nsession_id: -\nstatus: session_created\n"
                "next_step: check your email for the connection link\n",
         .err = kStudioNotes,
         .sent = {list("a1", "ws_x", "ws_x"), session("a1", "ws_x", "ws_x")}},
        {.name = "the project file's app and workspace before the profile's",
         .args = {"addons", "open", "--db"},
         .answers = {reply("/addons/list", one_db), session_ok},
         .out = kStudioRows,
         .err = kStudioNotes,
         .sent = {list("file-app", "ws_file", "ws_file"), session("file-app", "ws_file", "ws_file")},
         .files = {{"olvy.toml", "workspace = \"ws_file\"\napp = \"file-app\"\n"}},
         .profile = kProfileWorkspace + "app = \"prof-app\"\n"},
        {.name = "the profile's app, trimmed, after a blank --app",
         .args = {"--app", " ", "addons", "open", "--db", "--addon-type", "postgres"},
         .answers = {reply("/addons/list", two_db), session_ok},
         .out = kStudioRows,
         .err = kStudioNotes,
         .sent = {list("prof-app"), session("prof-app")},
         .profile = kProfileWorkspace + "app = \" prof-app \"\n"},
        {.name = "the id picks among several",
         .args = {"--app", "a1", "addons", "open", "--db", "--addon-id", "p1"},
         .answers = {reply("/addons/list", two_db), session_ok},
         .out = kStudioRows,
         .err = kStudioNotes,
         .sent = {list("a1"), session("a1")}},
        {.name = "several without a console",
         .args = {"--app", "a1", "addons", "open", "--db"},
         .answers = {reply("/addons/list", two_db)},
         .err = error_line("multiple DB add-ons matched; provide --addon-id to select one"),
         .exit_code = 1,
         .sent = {list("a1")}},
        {.name = "a code holding escapes is printed clean",
         .args = {"--app", "a1", "addons", "open", "--db"},
         .answers = {reply("/addons/list",
                           R"({"items":[{"addon_id":"p1","addon_type":"postgres","addon_code":"AD\u001b[31mD-\u00071"}]})"),
                     session_ok},
         .out = kStudioRows,
         .err = kStudioNotes,
         .sent = {list("a1"), session("a1")}},
        {.name = "without a code",
         .args = {"--app", "a1", "addons", "open", "--db"},
         .answers = {reply("/addons/list", R"({"items":[{"id":"p1","type":"postgres"}]})"), session_ok},
         .out = kStudioRows,
         .err = "Studio session created for addon `unknown` (type: postgres).\n"
                "Connection details and the session link have been sent to your email. Check your inbox.\n",
         .sent = {list("a1"), session("a1")}},
        {.name = "without --db, after the frame",
         .args = {"--app", "a1", "addons", "open", "--addon-type", "redis"},
         .err = error_line("unsupported open target; use `olvy addons open --db`"),
         .exit_code = 1},
        {.name = "without --db and no workspace: the frame fails first",
         .args = {"addons", "open"},
         .err = error_line(kNoWorkspace),
         .exit_code = 2,
         .profile = ""},
        {.name = "no app anywhere",
         .args = {"addons", "open", "--db"},
         .err = error_line("app id is required; set `app` in olvy.toml or provide --app"),
         .exit_code = 1},
        {.name = "no database add-on",
         .args = {"--app", "a1", "addons", "open", "--db"},
         .answers = {reply("/addons/list", R"({"items":[{"addon_id":"m1","addon_type":"minio"}]})")},
         .err = error_line("no DB add-ons found for this app"),
         .exit_code = 1,
         .sent = {list("a1")}},
        {.name = "the list refused",
         .args = {"--app", "a1", "addons", "open", "--db"},
         .answers = {refuse("/addons/list")},
         .err = error_line(kReadRefused),
         .exit_code = 1,
         .sent = {list("a1")}},
        {.name = "the session refused",
         .args = {"--app", "a1", "addons", "open", "--db"},
         .answers = {reply("/addons/list", one_db), refuse("/addons/studio/session")},
         .err = error_line(kForbidden + "\nrequired permission: db.studio.open (also requires addons.read)"),
         .exit_code = 1,
         .sent = {list("a1"), session("a1")}},
    });
}

// ---------------------------------------------------------------- the parser

TEST_F(Addons, UsageErrorsSendNothing) {
    // Refusals made from the arguments alone. Numbers are unsigned 64-bit: 18446744073709551616 is
    // one above the largest value, which the list table accepts as a limit. Types must match
    // exactly, without capitals, blanks or comma lists. A repeated option is refused even when
    // both values agree. Other rows give an option to a subcommand that lacks it, leave out a
    // value, or pass a target too many, which for `show` means any target.
    const std::vector<std::vector<std::string>> rows = {
        {"addons", "--output", "json"},
        {"addons", "lst"},
        {"addons", "show", "--app-id", "a"},
        {"addons", "open", "--app-id", "a"},
        {"addons", "catalog", "--limit", "1"},
        {"addons", "list", "--limit", "-1"},
        {"addons", "list", "--limit=-1"},
        {"addons", "list", "--limit", "1.5"},
        {"addons", "list", "--limit", ""},
        {"addons", "list", "--offset", "18446744073709551616"},
        {"addons", "list", "--app-id", "-app"},
        {"addons", "create", "--addon-type", "Postgres"},
        {"addons", "create", "--addon-type", "postgres,redis"},
        {"addons", "create", "--addon-type", " redis"},
        {"addons", "create", "--addon-type", "redis", "--addon-type", "redis"},
        {"addons", "apply", "--addon-type", "postgres,redis"},
        {"addons", "apply", "--addon-type", "POSTGRES"},
        {"addons", "apply", "--no-persist", "--no-persist"},
        {"addons", "open", "--addon-type", "minio"},
        {"addons", "open", "--db", "--db"},
        {"addons", "show", "--addon-id", "a", "--addon-id", "b"},
        {"addons", "show", "--addon-id"},
        {"addons", "delete", "a", "b"},
        {"addons", "show", "a"},
        {"addons", "delete", "--addon-code", "c", "--addon-code", "d"},
    };
    // Exit code 2 is the usage error. The wording is left open, but standard error must say
    // something and standard output must stay empty.
    for (const auto& args : rows) {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 2) << describe(args) << r.err;
        EXPECT_EQ(r.out, "") << describe(args);
        EXPECT_NE(r.err, "") << describe(args);
    }
    // Asked once after the loop, which covers all rows because the request log is not cleared
    // between them.
    EXPECT_TRUE(sim.requests().empty());

    // A refused type lists the accepted ones, in order.
    EXPECT_NE(run({"addons", "create", "--addon-type", "Redis"}).err.find("postgres, mysql, mongodb, redis, minio"),
              std::string::npos)
        << run({"addons", "create", "--addon-type", "Redis"}).err;
    // `open` accepts a shorter list of types than `create`, as minio has no studio to open.
    const std::string open_refusal = run({"addons", "open", "--addon-type", "minio"}).err;
    EXPECT_NE(open_refusal.find("postgres, mysql, mongodb, redis"), std::string::npos) << open_refusal;
    // Looks for the pair `redis, minio`, which would appear if minio ended the accepted list. A
    // search for `minio` alone could hit the refused value repeated in the message.
    EXPECT_EQ(open_refusal.find("redis, minio"), std::string::npos) << open_refusal;
}

// Hidden subcommands are left out of the group's help but go on working when they are called by
// name.
TEST_F(Addons, GroupHelpListsTheVisibleSubcommands) {
    RunResult alone = run({"addons"});
    // The bare group counts as a usage error, so its help goes to standard error. Help that was
    // asked for, as with `create --help` below, goes to standard output with exit code 0.
    EXPECT_EQ(alone.exit_code, 2);
    EXPECT_EQ(alone.out, "");
    // Searched for as one block, so the order, the column width and the absence of other entries
    // in between are all part of the check.
    const std::string listing =
        "  catalog  List supported addon types\n"
        "  list     List addons for an application\n"
        "  show     Show addon details\n"
        "  apply    Apply one or more addons to an application\n"
        "  suspend  Suspend a running addon\n"
        "  resume   Resume a suspended addon\n"
        "  delete   Delete an addon from an application\n";
    EXPECT_NE(alone.err.find(listing), std::string::npos) << alone.err;
    // The two blanks in front and the one behind match how a listing row begins, so the same word
    // inside a description does not trip the check.
    for (const char* hidden : {"migrations-contracts", "create", "open"})
        EXPECT_EQ(alone.err.find(std::string("  ") + hidden + " "), std::string::npos) << hidden;

    RunResult create = run({"addons", "create", "--help"});
    EXPECT_EQ(create.exit_code, 0) << create.err;
    EXPECT_NE(create.out.find("Create a new addon"), std::string::npos) << create.out;
    // Neither kind of help may contact the platform.
    EXPECT_TRUE(sim.requests().empty());
}

// ---------------------------------------------------------------- the stand-in's own add-ons

TEST_F(Addons, ALifecycleAgainstTheStandIn) {
    // No workspace is given on the command lines below, so the profile has to name the one in
    // which the app is about to be created.
    write_profile("workspace = \"ws_demo\"\n");
    // Nothing is scripted from here on. The simulator answers from its own state, and each step
    // builds on the ones before, so the order of the commands matters.
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    // Runs one command that must succeed and returns its standard output. Standard error has to
    // match exactly, empty unless the caller passes a text. The checks do not stop the run, so
    // after a failed step the later ones may fail as a consequence.
    auto ok = [&](const std::vector<std::string>& args, const std::string& err = "") {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        EXPECT_EQ(r.err, err) << describe(args);
        return r.out;
    };
    const std::string catalog = ok({"addons", "catalog"});
    // `rfind(text, 0) == 0` asks whether the output starts with the text. The backend's name after
    // it is left open.
    EXPECT_EQ(catalog.rfind("count: 5\naddon_type: postgres\nruntime_backend: ", 0), 0u) << catalog;

    const std::string pg = ok({"addons", "create", "--app-id", app.id, "--addon-type", "postgres"});
    // The id is generated, so its beginning is all that can be checked.
    EXPECT_EQ(pg.rfind("addon_id: adn_", 0), 0u) << pg;
    // Codes are numbered in order of creation: this add-on is `ADD-1` and the next one `ADD-2`,
    // which later steps rely on. It is running as soon as it is created.
    EXPECT_NE(pg.find("addon_code: ADD-1\nstatus: running\nruntime_ready: true\n"), std::string::npos) << pg;
    // Needed later as the second database for `open`, and as the one add-on still ready while the
    // first is suspended.
    ok({"addons", "create", "--app-id", app.id, "--addon-type", "redis"});
    // `addon_id: ` is 10 characters long, so the id starts at 10 and runs up to the line break.
    // For `addon_id: adn_x` the break is at 15, which gives 15 - 10 = 5 characters, `adn_x`. An
    // output shorter than 10 characters makes `substr` throw, which ends the test at this point.
    const std::string pg_id = pg.substr(10, pg.find('\n') - 10);

    // The whole output is compared: the id that was passed in, then the new status.
    EXPECT_EQ(ok({"addons", "suspend", "--addon-id", pg_id}), "addon_id: " + pg_id + "\nstatus: suspended\n");
    std::string listed = ok({"addons", "list", "--app-id", app.id});
    // Suspending takes the first add-on out of the ready count, 2 becoming 1, but not out of the
    // list. Its endpoint is still shown while the runtime is stopped. Again a check of the
    // beginning, so the redis rows after it are not compared.
    EXPECT_EQ(listed.rfind("items_count: 2\nready_count: 1\naddon_type: postgres\naddon_code: ADD-1\naddon_id: " +
                               pg_id + "\napp_id: " + app.id +
                               "\nstatus: suspended\nruntime_ready: false\nruntime_state: stopped\n"
                               "runtime_endpoint: postgresql://add-1.addons.olvy.example:5432\n",
                           0),
              0u)
        << listed;
    // The same id works in both directions, and the add-on is running again before it is deleted
    // below.
    EXPECT_EQ(ok({"addons", "resume", "--addon-id", pg_id}), "addon_id: " + pg_id + "\nstatus: running\n");

    // Two databases: the type chooses; the session is sent by e-mail.
    const std::string opened = ok({"--app", app.id, "addons", "open", "--db", "--addon-type", "redis"},
                                  "Studio session created for addon `ADD-2` (type: redis).\n"
                                  "Connection details and the session link have been sent to your email. Check "
                                  "your inbox.\n");
    // The session id is generated as well, so its fixed beginning is enough.
    EXPECT_NE(opened.find("session_id: studio_"), std::string::npos) << opened;

    // The target begins with `ADD-`, so the command first finds the id through the list. Neither
    // `--app` nor a project file is involved, and the lookup spans the workspace.
    const std::string removed = ok({"--yes", "addons", "delete", "ADD-1"});
    EXPECT_NE(removed.find("status: deleted\n"), std::string::npos) << removed;
    listed = ok({"addons", "list"});
    // A deleted add-on stays in the list with its id, code and app, and just its status changes.
    // That is why the picker has to filter by status, and why a deleted add-on can still be found
    // by its code.
    EXPECT_NE(listed.find("addon_code: ADD-1\naddon_id: " + pg_id + "\napp_id: " + app.id + "\nstatus: deleted\n"),
              std::string::npos)
        << listed;
    // The version belongs to the simulator's data, so the label is checked and the value left
    // open.
    EXPECT_NE(ok({"addons", "migrations-contracts"}).find("migration_schema: "), std::string::npos);
}
