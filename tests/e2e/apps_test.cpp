// The apps commands through the real binary against the stand-in platform:
// one table of rows per group of subcommands (argv, starting files, scripted
// answers; then stdout, stderr, exit code and every request received), the
// parser's refusals and help, and a lifecycle run against the stand-in's own
// world.
#include <regex>

#include "apps_fixture.hpp"
#include "json.hpp"

using namespace appstest;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

const std::string kAppBody = R"({"app_id":"a1","workspace_id":"ws_1"})";
// The two lines that open the table output of commands aimed at app a1. Rows append the lines that
// depend on the platform's answer.
const std::string kRowsA1 = "app_id: a1\nworkspace_id: ws_1\n";

// The defaults describe a run that prints nothing, exits 0 and sends nothing, so a row states only
// what differs. A row that gives just args, err and exit_code therefore also demands that no
// request was made. Designated initializers must follow the order of the fields.
struct AppsRow {
    std::string name;
    std::vector<std::string> args;
    std::vector<Scripted> answers = {};
    std::string out = "";
    std::string err = "";  // without the "error: " line start and line end
    int exit_code = 0;
    std::vector<SentRequest> sent = {};
    std::map<std::string, std::string> files = {};      // in the working folder
    // Absent and empty differ: with nullopt the profile names ws_1, with "" it names no workspace
    // at all.
    std::optional<std::string> profile = std::nullopt;  // the profile's extra lines; else its workspace
    std::map<std::string, std::string> env = {};
    // The token expected in the authorization header when it is not the one stored at sign-in.
    std::optional<std::string> bearer = std::nullopt;
};

class Apps : public AppsFixture {
protected:
    void run_rows(const std::vector<AppsRow>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            sim.clear_requests();
            write_profile(row.profile.value_or(kProfileWorkspace));
            // An olvy.toml written for one row must not supply an app or workspace to the next.
            TempDir dir;
            for (const auto& [file, text] : row.files) write_file(dir.path() / file, text);
            // Scripted paths leave out the "/v1" that every target has, as v1_post does for the
            // expected requests.
            for (const auto& scripted : row.answers) sim.script("POST", "/v1" + scripted.path, scripted.answer);
            RunOptions options;
            options.cwd = dir.path();
            options.env = row.env;

            RunResult r = run(row.args, options);
            EXPECT_EQ(r.out, row.out) << describe(row.args);
            // An empty err demands an empty standard error; otherwise the whole text must match,
            // with the line start and line end added here.
            EXPECT_EQ(r.err, row.err.empty() ? "" : "error: " + row.err + "\n") << describe(row.args);
            EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.args);
            // The whole list is compared, so an additional request fails a row just as a missing
            // one does.
            expect_sent(row.sent, describe(row.args), row.bearer);
            // An assertion and not an expectation, so the table stops here. A leftover answer
            // would be given to a later row and make that one fail for the wrong reason.
            ASSERT_EQ(sim.pending_scripts(), 0u) << "an answer was not asked for";
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- reads

TEST_F(Apps, Reads) {
    // A second valid token, different from the stored one, so the row that sets OLVY_ACCESS_TOKEN
    // can show that the environment wins over the profile.
    const std::string other_token = sim.issue_access_token();
    // Numbers not given are sent as null, not left out. Given ones are read as decimal: 007
    // becomes 7, 010 becomes 10 and not 8, +5 becomes 5, and 18446744073709551615 still fits.
    const std::string list_body = R"({"limit":null,"offset":null,"workspace_id":"ws_1"})";
    // Each item tests a fall-back. The id is the slug, else app_id, else code: s1, a2, APP-3. The
    // second item's status is the number 7, so app_status is used, and its time "yesterday" is
    // printed as it came because it cannot be read. In the third a numeric name and a list as
    // hostname become dashes. The last is no object at all, yet it counts towards the 4 and gets
    // its five lines.
    const std::string mixed_items =
        R"({"items":[)"
        R"({"slug":"s1","app_id":"a1","code":"c1","name":"Shop","hostname":"shop.example","status":"live","created_at":"2024-03-05T07:08:09Z"},)"
        R"({"app_id":"a2","code":"APP-2","status":7,"app_status":"suspended","created_at":"yesterday"},)"
        R"({"code":"APP-3","name":5,"status":null,"hostname":["h"]},)"
        R"("not an object"]})";
    // What an item without a single usable field prints. Every line is still there, so each item
    // takes the same five lines.
    const std::string dashes = "app_id: -\nname: -\nhostname: -\nstatus: -\ncreated_at: -\n";
    // In the table the colour sequence goes as a whole, leaving a1 and not a[31m1, and the bell is
    // dropped while the tab stays. The JSON forms print the same text with its escapes intact.
    const std::string escaped = R"({"items":[{"app_id":"a\u001b[31m1","name":"Sh\u0007op\tA"}]})";

    // For the app id, --app-id goes before --app, and that before the project file; but an empty
    // --app-id skips --app and goes straight to the file. The workspace can differ between body
    // and header: with ws_file in the project and --workspace ws_cli, the body says ws_file and
    // the header ws_cli. A workspace known only from the profile goes into the body without a
    // header.
    run_rows({
        {.name = "list: each field's fall-back and a rewritten time",
         .args = {"apps", "list"},
         .answers = {reply("/apps/list", mixed_items)},
         .out = "items_count: 4\n"
                "app_id: s1\nname: Shop\nhostname: shop.example\nstatus: live\ncreated_at: 05/03/2024 07:08:09 UTC\n"
                "app_id: a2\nname: -\nhostname: -\nstatus: suspended\ncreated_at: yesterday\n"
                "app_id: APP-3\nname: -\nhostname: -\nstatus: -\ncreated_at: -\n" +
                dashes,
         .sent = {v1_post("/apps/list", list_body)}},
        {.name = "list as pretty JSON",
         .args = {"apps", "list", "--output", "json"},
         .answers = {reply("/apps/list", R"({"items":[{"app_id":"a1"}],"total":1})")},
         .out = "{\n  \"items_count\": 1,\n  \"response\": {\n    \"items\": [\n      {\n        \"app_id\": \"a1\"\n"
                "      }\n    ],\n    \"total\": 1\n  }\n}\n",
         .sent = {v1_post("/apps/list", list_body)}},
        {.name = "list: limit 0 and offset 007, a reply without items",
         .args = {"apps", "list", "--limit", "0", "--offset", "007", "--output", "jsonl"},
         .answers = {reply("/apps/list", R"({"total":0})")},
         .out = "{\"items_count\":0,\"response\":{\"total\":0}}\n",
         .sent = {v1_post("/apps/list", R"({"limit":0,"offset":7,"workspace_id":"ws_1"})")}},
        {.name = "list: +5 and 010, items that are no array",
         .args = {"apps", "list", "--limit", "+5", "--offset=010"},
         .answers = {reply("/apps/list", R"({"items":"none"})")},
         .out = "items_count: 0\n",
         .sent = {v1_post("/apps/list", R"({"limit":5,"offset":10,"workspace_id":"ws_1"})")}},
        {.name = "list: the largest limit",
         .args = {"apps", "list", "--limit", "18446744073709551615"},
         .answers = {reply("/apps/list", R"({"items":[]})")},
         .out = "items_count: 0\n",
         .sent = {v1_post("/apps/list", R"({"limit":18446744073709551615,"offset":null,"workspace_id":"ws_1"})")}},
        {.name = "list: platform text loses escapes and controls in the table",
         .args = {"apps", "list"},
         .answers = {reply("/apps/list", escaped)},
         .out = "items_count: 1\napp_id: a1\nname: Shop\tA\nhostname: -\nstatus: -\ncreated_at: -\n",
         .sent = {v1_post("/apps/list", list_body)}},
        {.name = "list: and keeps them in JSON",
         .args = {"apps", "list", "--output", "jsonl"},
         .answers = {reply("/apps/list", escaped)},
         .out = R"({"items_count":1,"response":{"items":[{"app_id":"a\u001b[31m1","name":"Sh\u0007op\tA"}]}})"
                "\n",
         .sent = {v1_post("/apps/list", list_body)}},
        {.name = "show: --app-id wins over the global --app",
         .args = {"--app", "g", "apps", "show", "--app-id", "a1"},
         .answers = {reply("/apps/show", R"({"app_id":"a1","name":"Shop","status":"live","hostname":"h"})")},
         .out = kRowsA1 + "status: live\nname: Shop\n",
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "exists",
         .args = {"apps", "exists", "--app-id", "a1"},
         .answers = {reply("/apps/exists", R"({"exists":true})")},
         .out = kRowsA1,
         .sent = {v1_post("/apps/exists", kAppBody)}},
        {.name = "status: the app's status, not the top level's",
         .args = {"apps", "status", "--app-id", "a1"},
         .answers = {reply("/apps/status", R"({"app":{"status":"live"},"status":"degraded"})")},
         .out = kRowsA1 + "status: live\n",
         .sent = {v1_post("/apps/status", kAppBody)}},
        {.name = "status: at the top level",
         .args = {"apps", "status", "--app-id", "a1"},
         .answers = {reply("/apps/status", R"({"status":"live"})")},
         .out = kRowsA1 + "status: live\n",
         .sent = {v1_post("/apps/status", kAppBody)}},
        {.name = "status as JSON is the body alone",
         .args = {"apps", "status", "--app-id", "a1", "--output", "json"},
         .answers = {reply("/apps/status", R"({"app":{"status":"live"}})")},
         .out = "{\n  \"app\": {\n    \"status\": \"live\"\n  }\n}\n",
         .sent = {v1_post("/apps/status", kAppBody)}},
        {.name = "metadata",
         .args = {"apps", "metadata", "--app-id", "a1"},
         .answers = {reply("/apps/metadata", R"({"metadata":{"name":"Shop","created_at":"2024-03-05T07:08:09Z"}})")},
         .out = kRowsA1 + "name: Shop\ncreated_at: 05/03/2024 07:08:09 UTC\n",
         .sent = {v1_post("/apps/metadata", kAppBody)}},
        {.name = "the global --app when --app-id is not given",
         .args = {"--app", "g", "apps", "show"},
         .answers = {reply("/apps/show", "{}")},
         .out = "app_id: g\nworkspace_id: ws_1\n",
         .sent = {v1_post("/apps/show", R"({"app_id":"g","workspace_id":"ws_1"})")}},
        {.name = "--app-id is trimmed",
         .args = {"apps", "show", "--app-id", " a1 "},
         .answers = {reply("/apps/show", "{}")},
         .out = kRowsA1,
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "an empty --app-id passes over --app to the project file",
         .args = {"--app", "g", "apps", "show", "--app-id", ""},
         .answers = {reply("/apps/show", "{}")},
         .out = "app_id: file-app\nworkspace_id: ws_1\n",
         .sent = {v1_post("/apps/show", R"({"app_id":"file-app","workspace_id":"ws_1"})")},
         .files = {{"olvy.toml", "app = \"file-app\"\n"}}},
        {.name = "the project file's app",
         .args = {"apps", "show"},
         .answers = {reply("/apps/show", "{}")},
         .out = "app_id: file-app\nworkspace_id: ws_1\n",
         .sent = {v1_post("/apps/show", R"({"app_id":"file-app","workspace_id":"ws_1"})")},
         .files = {{"olvy.toml", "app = \"file-app\"\n"}}},
        {.name = "an empty --app-id and no project file",
         .args = {"--app", "g", "apps", "show", "--app-id", ""},
         .err = kNoApp,
         .exit_code = 2},
        {.name = "the project file's workspace in the body, --workspace only in the header",
         .args = {"--workspace", "ws_cli", "apps", "show", "--app-id", "a1"},
         .answers = {reply("/apps/show", "{}")},
         .out = "app_id: a1\nworkspace_id: ws_file\n",
         .sent = {v1_post("/apps/show", R"({"app_id":"a1","workspace_id":"ws_file"})", "ws_cli")},
         .files = {{"olvy.toml", "workspace = \"ws_file\"\n"}}},
        {.name = "the project file's workspace in both",
         .args = {"apps", "status", "--app-id", "a1"},
         .answers = {reply("/apps/status", "{}")},
         .out = "app_id: a1\nworkspace_id: ws_file\n",
         .sent = {v1_post("/apps/status", R"({"app_id":"a1","workspace_id":"ws_file"})", "ws_file")},
         .files = {{"olvy.toml", "workspace = \"ws_file\"\n"}}},
        {.name = "--workspace stands in where nothing else names one",
         .args = {"--workspace", "ws_cli", "apps", "list"},
         .answers = {reply("/apps/list", R"({"items":[]})")},
         .out = "items_count: 0\n",
         .sent = {v1_post("/apps/list", R"({"limit":null,"offset":null,"workspace_id":"ws_cli"})", "ws_cli")},
         .profile = ""},
        {.name = "no workspace anywhere",
         .args = {"apps", "show", "--app-id", "a1"},
         .err = kNoWorkspace,
         .exit_code = 2,
         .profile = ""},
        {.name = "the environment's token is the bearer",
         .args = {"apps", "show", "--app-id", "a1"},
         .answers = {reply("/apps/show", "{}")},
         .out = kRowsA1,
         .sent = {v1_post("/apps/show", kAppBody)},
         .env = {{"OLVY_ACCESS_TOKEN", other_token}},
         .bearer = other_token},
        {.name = "show refused",
         .args = {"apps", "show", "--app-id", "a1"},
         .answers = {refuse("/apps/show")},
         .err = kForbidden + "\nrequired permission: apps.read",
         .exit_code = 1,
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "list refused",
         .args = {"apps", "list"},
         .answers = {refuse("/apps/list")},
         .err = kForbidden + "\nrequired permission: apps.read",
         .exit_code = 1,
         .sent = {v1_post("/apps/list", list_body)}},
    });
}

// A refusal is a plain failure whatever its words: text of the platform's
// that reads like a usage error never makes one.
TEST_F(Apps, RefusalWordsNeverMakeAUsageError) {
    // The rows below differ in the platform's words alone, so they all share this request.
    const std::string list_body = R"({"limit":null,"offset":null,"workspace_id":"ws_1"})";
    // These replies carry a message but no code, hence "code unknown" where kForbidden has "code
    // forbidden". The platform's words follow the colon unchanged.
    const std::string refused =
        "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status 403, "
        "service unknown, code unknown): ";
    std::vector<AppsRow> rows;
    for (const std::string words : {"role is required; provide a grant",
                                    "apps list requires confirmation: rerun with --yes",
                                    "provide --workspace-id or --app-id", "not for you"}) {
        // The first three phrases read like the run's own usage errors, which exit with 2; the
        // fourth is an ordinary refusal for comparison. All four must exit with 1 and name the
        // missing permission. The words are pasted into JSON unescaped, so they must not contain
        // quotes.
        rows.push_back({.name = words,
                        .args = {"apps", "list"},
                        .answers = {{"/apps/list", json_answer(403, R"({"message":")" + words + R"("})")}},
                        .err = refused + words + "\nrequired permission: apps.read",
                        .exit_code = 1,
                        .sent = {v1_post("/apps/list", list_body)}});
    }
    // The run's own words for a value left out still make one.
    rows.push_back({.name = "no app id off a console", .args = {"apps", "show"}, .err = kNoApp, .exit_code = 2});
    run_rows(rows);
}

// ---------------------------------------------------------------- lifecycle

TEST_F(Apps, Lifecycle) {
    // Route and key are sent as null when not given. A given key goes into the body as typed and
    // into the header trimmed: " k1 " arrives as " k1 " in the one and k1 in the other. A key of
    // blanks alone goes into the body only.
    const std::string destroy_body = R"({"app_id":"a1","idempotency_key":null,"route_id":null,"workspace_id":"ws_1"})";
    // The word that follows is the platform's status when that is a string. Otherwise it is the
    // command's own: created, suspended, active or destroyed. A status of 5 after a suspend
    // therefore prints "suspended".
    const std::string changed = kRowsA1 + "status: ";
    // The guard's message for a given status. An empty status, or one found only below "app", is
    // reported as unknown, so those rows pass that word. The "error: " start and the last line end
    // are left out because run_rows adds them.
    auto not_suspended = [](const std::string& status) {
        return "app `a1` must be suspended before it can be destroyed (current status: " + status +
               ")\n\nRun: olvy apps suspend --app-id a1";
    };
    // With --yes the phrase is not asked for. Without it the run is refused off a console, and the
    // rows fix the order of the checks: first the workspace, then the confirmation, then the app
    // id, and only after these the request for the app's status.
    const std::vector<std::string> destroy = {"--yes", "apps", "destroy", "--app-id", "a1"};

    // Destroy reads its two answers differently. The look at the app uses the top-level status
    // alone, compared with its case, so "Suspended" is refused. The answer to the destroy uses
    // app.status alone, so a top-level "x" is passed over and "destroyed" printed. A 403 differs
    // too: on the look it exits 11 and names no permission, on the destroy itself it exits 1 and
    // asks for deploy.write.
    run_rows({
        {.name = "create with an id and a key",
         .args = {"apps", "create", "--name", "Shop", "--app-id", "a1", "--idempotency-key", " k1 "},
         .answers = {reply("/apps/create", "{}")},
         .out = changed + "created\n",
         .sent = {v1_post("/apps/create",
                          R"({"app_id":"a1","expected_version":null,"idempotency_key":" k1 ","workspace_id":"ws_1"})",
                          std::nullopt, "k1")}},
        {.name = "create with an empty id, the platform's status",
         .args = {"apps", "create", "--name", "Shop", "--app-id", ""},
         .answers = {reply("/apps/create", R"({"app":{"status":"active"}})")},
         .out = "workspace_id: ws_1\nstatus: active\n",
         .sent = {v1_post("/apps/create",
                          R"({"app_id":"","expected_version":null,"idempotency_key":null,"workspace_id":"ws_1"})")}},
        {.name = "create with a blank key sends it once, without the header",
         .args = {"apps", "create", "--name", "Shop", "--app-id", "a1", "--idempotency-key", "  ", "--output", "json"},
         .answers = {reply("/apps/create", R"({"app":{"app_id":"a1"}})")},
         .out = "{\n  \"app\": {\n    \"app_id\": \"a1\"\n  }\n}\n",
         .sent = {v1_post("/apps/create",
                          R"({"app_id":"a1","expected_version":null,"idempotency_key":"  ","workspace_id":"ws_1"})")}},
        {.name = "create without a name, although the id is given",
         .args = {"apps", "create", "--app-id", "a1"},
         .err = "app name is required; provide --name",
         .exit_code = 2},
        {.name = "create with a blank name",
         .args = {"apps", "create", "--name", " \t "},
         .err = "app name is required; provide --name",
         .exit_code = 2},
        {.name = "create refused",
         .args = {"apps", "create", "--name", "Shop", "--app-id", "a1"},
         .answers = {refuse("/apps/create")},
         .err = kForbidden + "\nrequired permission: deploy.write",
         .exit_code = 1,
         .sent = {v1_post("/apps/create",
                          R"({"app_id":"a1","expected_version":null,"idempotency_key":null,"workspace_id":"ws_1"})")}},
        {.name = "suspend answered with nothing",
         .args = {"apps", "suspend", "--app-id", "a1"},
         .answers = {reply("/apps/suspend", "{}")},
         .out = changed + "suspended\n",
         .sent = {v1_post("/apps/suspend", kAppBody)}},
        {.name = "suspend: the platform's own status, and only a string one",
         .args = {"apps", "suspend", "--app-id", "a1"},
         .answers = {reply("/apps/suspend", R"({"status":"suspending","state":"x","name":"Shop"})")},
         .out = changed + "suspending\n",
         .sent = {v1_post("/apps/suspend", kAppBody)}},
        {.name = "suspend: a numeric status",
         .args = {"apps", "suspend", "--app-id", "a1"},
         .answers = {reply("/apps/suspend", R"({"status":5})")},
         .out = changed + "suspended\n",
         .sent = {v1_post("/apps/suspend", kAppBody)}},
        {.name = "resume answered with nothing",
         .args = {"apps", "resume", "--app-id", "a1"},
         .answers = {reply("/apps/resume", "{}")},
         .out = changed + "active\n",
         .sent = {v1_post("/apps/resume", kAppBody)}},
        {.name = "resume as JSON",
         .args = {"apps", "resume", "--app-id", "a1", "--output", "json"},
         .answers = {reply("/apps/resume", "{}")},
         .out = "{\n  \"response\": {}\n}\n",
         .sent = {v1_post("/apps/resume", kAppBody)}},
        {.name = "suspend as a JSON line",
         .args = {"apps", "suspend", "--app-id", "a1", "--output", "jsonl"},
         .answers = {reply("/apps/suspend", R"({"app_id":"a1","status":"suspended"})")},
         .out = "{\"response\":{\"app_id\":\"a1\",\"status\":\"suspended\"}}\n",
         .sent = {v1_post("/apps/suspend", kAppBody)}},
        {.name = "suspend refused",
         .args = {"apps", "suspend", "--app-id", "a1"},
         .answers = {refuse("/apps/suspend")},
         .err = kForbidden + "\nrequired permission: deploy.write",
         .exit_code = 1,
         .sent = {v1_post("/apps/suspend", kAppBody)}},
        {.name = "resume refused",
         .args = {"apps", "resume", "--app-id", "a1"},
         .answers = {refuse("/apps/resume")},
         .err = kForbidden + "\nrequired permission: deploy.write",
         .exit_code = 1,
         .sent = {v1_post("/apps/resume", kAppBody)}},
        {.name = "suspend without an app id", .args = {"apps", "suspend"}, .err = kNoApp, .exit_code = 2},
        {.name = "destroy without --yes sends nothing",
         .args = {"apps", "destroy", "--app-id", "a1"},
         .err = "apps destroy requires confirmation: rerun with --yes",
         .exit_code = 2},
        {.name = "destroy: the workspace comes before the confirmation",
         .args = {"apps", "destroy", "--app-id", "a1"},
         .err = kNoWorkspace,
         .exit_code = 2,
         .profile = ""},
        {.name = "destroy: the confirmation comes before the app id",
         .args = {"apps", "destroy"},
         .err = "apps destroy requires confirmation: rerun with --yes",
         .exit_code = 2},
        {.name = "destroy of a live app",
         .args = destroy,
         .answers = {reply("/apps/show", R"({"status":"live"})")},
         .err = not_suspended("live"),
         .exit_code = 1,
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "destroy: an empty status",
         .args = destroy,
         .answers = {reply("/apps/show", R"({"status":""})")},
         .err = not_suspended("unknown"),
         .exit_code = 1,
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "destroy: only the top-level status counts",
         .args = destroy,
         .answers = {reply("/apps/show", R"({"app":{"status":"suspended"}})")},
         .err = not_suspended("unknown"),
         .exit_code = 1,
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "destroy: the status is compared with its case",
         .args = destroy,
         .answers = {reply("/apps/show", R"({"status":"Suspended"})")},
         .err = not_suspended("Suspended"),
         .exit_code = 1,
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "destroy of a suspended app: the app's status",
         .args = destroy,
         .answers = {reply("/apps/show", R"({"status":"suspended"})"),
                     reply("/apps/destroy", R"({"app":{"status":"gone"},"status":"x"})")},
         .out = changed + "gone\n",
         .sent = {v1_post("/apps/show", kAppBody), v1_post("/apps/destroy", destroy_body)}},
        {.name = "destroy: a top-level status is not read",
         .args = destroy,
         .answers = {reply("/apps/show", R"({"status":"suspended"})"), reply("/apps/destroy", R"({"status":"x"})")},
         .out = changed + "destroyed\n",
         .sent = {v1_post("/apps/show", kAppBody), v1_post("/apps/destroy", destroy_body)}},
        {.name = "destroy with a route and a key, as JSON",
         .args = {"--yes", "apps", "destroy", "--app-id", "a1", "--route-id", "r1", "--idempotency-key", "k-9",
                  "--output", "json"},
         .answers = {reply("/apps/show", R"({"status":"suspended"})"),
                     reply("/apps/destroy", R"({"app":{"status":"destroyed"}})")},
         .out = "{\n  \"response\": {\n    \"app\": {\n      \"status\": \"destroyed\"\n    }\n  }\n}\n",
         .sent = {v1_post("/apps/show", kAppBody),
                  v1_post("/apps/destroy",
                          R"({"app_id":"a1","idempotency_key":"k-9","route_id":"r1","workspace_id":"ws_1"})",
                          std::nullopt, "k-9")}},
        {.name = "destroy: its look at the app names no permission",
         .args = destroy,
         .answers = {refuse("/apps/show")},
         .err = kForbidden,
         .exit_code = 11,
         .sent = {v1_post("/apps/show", kAppBody)}},
        {.name = "destroy refused",
         .args = destroy,
         .answers = {reply("/apps/show", R"({"status":"suspended"})"), refuse("/apps/destroy")},
         .err = kForbidden + "\nrequired permission: deploy.write",
         .exit_code = 1,
         .sent = {v1_post("/apps/show", kAppBody), v1_post("/apps/destroy", destroy_body)}},
    });
}

// The id is random at its end, so the run cannot be a table row with fixed text; body and output
// are matched against patterns instead.
TEST_F(Apps, CreateGeneratesTheIdFromTheNameAlone) {
    // Put into the folder the runs start in, so that the project file would supply an app id if
    // create looked there.
    write_file(workdir.path() / "olvy.toml", "app = \"file-app\"\n");
    // "My Shop!" becomes my-shop: lowercased, the space turned into a hyphen, the exclamation mark
    // dropped. Four hex digits follow. The braces of the JSON are escaped because they would
    // otherwise count as repetition.
    const std::regex body(
        R"(\{"app_id":"my-shop-[0-9a-f]{4}","expected_version":null,"idempotency_key":null,"workspace_id":"ws_1"\})");
    const std::regex out("app_id: my-shop-[0-9a-f]{4}\nworkspace_id: ws_1\nstatus: created\n");
    // Neither the global --app nor the project file's app is the id.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"apps", "create", "--name", "My Shop!"}, {"--app", "g", "apps", "create", "--name", "My Shop!"}}) {
        sim.clear_requests();
        // The reply is empty, so the id and the status in the output can come only from the run
        // itself.
        sim.script("POST", "/v1/apps/create", json_answer(200, "{}"));
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        // regex_match has to cover the whole output, so an additional line fails.
        EXPECT_TRUE(std::regex_match(r.out, out)) << describe(args) << r.out;
        auto requests = sim.requests();
        // Asserted, because the next lines index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(std::regex_match(requests[0].body, body)) << requests[0].body;
        // No key is made up when none is given: the body has null and the header is absent.
        EXPECT_EQ(requests[0].header("x-idempotency-key"), std::nullopt);
    }
}

// ---------------------------------------------------------------- history and releases

TEST_F(Apps, HistoryAndReleases) {
    // History and release lists send the same page fields as `apps list`, with null for a number
    // not given, and the app id beside them.
    const std::string page_nulls = R"({"app_id":"a1","limit":null,"offset":null,"workspace_id":"ws_1"})";
    // Lists print a count, and the single release in the list also prints its id. Its
    // release_state is not shown, in the list or for the latest release. JSON output of the
    // timeline is the platform's body alone, without the wrapping that `apps list` adds. An empty
    // --release-id counts as given and is sent, while a missing one is a usage error, raised only
    // after the app id has been found.
    run_rows({
        {.name = "history",
         .args = {"apps", "history-query", "--app-id", "a1"},
         .answers = {reply("/apps/history/query", R"({"events":[{"event":"created"},{"event":"suspended"}]})")},
         .out = kRowsA1 + "events_count: 2\n",
         .sent = {v1_post("/apps/history/query", page_nulls)}},
        {.name = "releases: limit 0, offset 007",
         .args = {"apps", "releases-list", "--app-id", "a1", "--limit", "0", "--offset", "007"},
         .answers = {reply("/apps/releases/list",
                           R"({"items":[{"release_id":"r-7","release_sequence":7,"release_state":"live"}]})")},
         .out = kRowsA1 + "items_count: 1\nrelease_id: r-7\n",
         .sent = {v1_post("/apps/releases/list", R"({"app_id":"a1","limit":0,"offset":7,"workspace_id":"ws_1"})")}},
        {.name = "releases with nothing given",
         .args = {"apps", "releases-list", "--app-id", "a1"},
         .answers = {reply("/apps/releases/list", R"({"items":[]})")},
         .out = kRowsA1 + "items_count: 0\n",
         .sent = {v1_post("/apps/releases/list", page_nulls)}},
        {.name = "release timeline as a JSON line",
         .args = {"apps", "releases-history", "--app-id", "a1", "--limit", "3", "--output", "jsonl"},
         .answers = {reply("/apps/releases/history/query", R"({"events":[]})")},
         .out = "{\"events\":[]}\n",
         .sent = {v1_post("/apps/releases/history/query",
                          R"({"app_id":"a1","limit":3,"offset":null,"workspace_id":"ws_1"})")}},
        {.name = "latest release",
         .args = {"apps", "release-latest", "--app-id", "a1"},
         .answers = {reply("/apps/releases/latest", R"({"release_id":"r-7","release_state":"live","status":"ok"})")},
         .out = kRowsA1 + "status: ok\nrelease_id: r-7\n",
         .sent = {v1_post("/apps/releases/latest", kAppBody)}},
        {.name = "one release",
         .args = {"apps", "release-show", "--app-id", "a1", "--release-id", "r-7"},
         .answers = {reply("/apps/releases/show", R"({"release":{"release_id":"r-7","state":"live"}})")},
         .out = kRowsA1 + "release_id: r-7\nstate: live\n",
         .sent = {v1_post("/apps/releases/show", R"({"app_id":"a1","release_id":"r-7","workspace_id":"ws_1"})")}},
        {.name = "an empty release id is sent as it is",
         .args = {"apps", "release-show", "--app-id", "a1", "--release-id", ""},
         .answers = {reply("/apps/releases/show", "{}")},
         .out = kRowsA1,
         .sent = {v1_post("/apps/releases/show", R"({"app_id":"a1","release_id":"","workspace_id":"ws_1"})")}},
        {.name = "no release id off a console",
         .args = {"apps", "release-show", "--app-id", "a1"},
         .err = "release id is required; provide --release-id",
         .exit_code = 2},
        {.name = "the app id comes before the release id",
         .args = {"apps", "release-show"},
         .err = kNoApp,
         .exit_code = 2},
        {.name = "releases refused",
         .args = {"apps", "releases-list", "--app-id", "a1"},
         .answers = {refuse("/apps/releases/list")},
         .err = kForbidden + "\nrequired permission: apps.read",
         .exit_code = 1,
         .sent = {v1_post("/apps/releases/list", page_nulls)}},
        {.name = "one release refused",
         .args = {"apps", "release-show", "--app-id", "a1", "--release-id", "r-7"},
         .answers = {refuse("/apps/releases/show")},
         .err = kForbidden + "\nrequired permission: apps.read",
         .exit_code = 1,
         .sent = {v1_post("/apps/releases/show", R"({"app_id":"a1","release_id":"r-7","workspace_id":"ws_1"})")}},
    });
}

// ---------------------------------------------------------------- the parser

TEST_F(Apps, UsageErrorsSendNothing) {
    // The rows cover options on the wrong subcommand or in the wrong place, numbers that are no
    // plain unsigned decimal, options repeated or without a value, unknown names, a stray
    // argument, and groups without a subcommand. 18446744073709551616 is one more than the largest
    // number taken. A blank before the digits is refused, although the reads accept "+5" and
    // "007".
    const std::vector<std::vector<std::string>> rows = {
        {"apps", "list", "--app-id", "x"},
        {"apps", "--app-id", "x", "show"},
        {"apps", "list", "--app", "g"},
        {"apps", "show", "--profile", "default", "--app-id", "a1"},
        {"apps", "list", "--limit", "-1"},
        {"apps", "list", "--limit=-1"},
        {"apps", "list", "--limit", "1.5"},
        {"apps", "list", "--limit", "0x10"},
        {"apps", "list", "--limit", "1e3"},
        {"apps", "list", "--limit", ""},
        {"apps", "list", "--limit", " 5"},
        {"apps", "list", "--offset", "18446744073709551616"},
        {"apps", "history-query", "--app-id", "a1", "--limit", "ten"},
        {"apps", "show", "--app-id", "a", "--app-id", "b"},
        {"apps", "list", "--limit", "1", "--limit", "2"},
        {"apps", "show", "--app-id"},
        {"apps", "release-show", "--app-id", "a1", "--limit", "1"},
        {"apps", "create", "--route-id", "r"},
        {"apps", "lst"},
        {"apps", "List"},
        {"apps", "release"},
        {"apps", "context", "list"},
        {"apps", "context", "use", "--name", "x"},
        {"apps", "context", "show", "--app-id", "a"},
        {"apps", "list", "extra"},
        {"apps"},
        {"apps", "context"},
        {"apps", "--output", "json"},
    };
    for (const auto& args : rows) {
        // The fixture has stored a token and a workspace, so neither of them being absent can be
        // the cause of a failure here.
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 2) << describe(args) << r.err;
        EXPECT_EQ(r.out, "") << describe(args);
        // Only the presence of a message is checked, so the parser's wording may change without
        // breaking the rows.
        EXPECT_NE(r.err, "") << describe(args);
    }
    // Checked once after the loop: requests are not cleared between the rows, so one sent by any
    // of them would still be here.
    EXPECT_TRUE(sim.requests().empty());

    // Alone, a group shows its help on standard error.
    EXPECT_NE(run({"apps"}).err.find("Application lifecycle and context commands"), std::string::npos);
    // The inner group answers with its own help, not with that of `apps`.
    EXPECT_NE(run({"apps", "context"}).err.find("Manage app context in olvy.toml"), std::string::npos);
}

TEST_F(Apps, HelpListsTheVisibleSubcommands) {
    RunResult help = run({"apps", "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.err, "");
    // Searched for as one piece, which fixes the order, the column width and the absence of any
    // other command between these lines.
    const std::string listing =
        "  list            List applications in workspace\n"
        "  show            Show application details\n"
        "  status          Show application runtime status\n"
        "  suspend         Suspend a running application\n"
        "  resume          Resume a suspended application\n"
        "  destroy         Destroy an application (must be suspended first)\n"
        "  release-show    Show one release by release ID\n"
        "  releases-list   List releases for an application\n"
        "  release-latest  Show latest release for an application\n";
    EXPECT_NE(help.out.find(listing), std::string::npos) << help.out;
    // The two blanks before and the one after match a name in the listing's first column, not the
    // same word inside a description.
    for (const char* hidden : {"exists", "metadata", "create", "use", "context", "history-query", "releases-history"})
        EXPECT_EQ(help.out.find(std::string("  ") + hidden + " "), std::string::npos) << hidden << "\n" << help.out;

    // A hidden subcommand keeps its own help.
    RunResult create = run({"apps", "create", "--help"});
    EXPECT_EQ(create.exit_code, 0) << create.err;
    EXPECT_NE(create.out.find("Create a new application"), std::string::npos) << create.out;
    // The line end belongs to the search: the option's line must stop after the value's name, with
    // no description beside it.
    for (const char* option : {"--name <NAME>\n", "--app-id <APP_ID>\n", "--idempotency-key <IDEMPOTENCY_KEY>\n"})
        EXPECT_NE(create.out.find(option), std::string::npos) << option << "\n" << create.out;

    RunResult context = run({"apps", "context", "-h"});
    EXPECT_EQ(context.exit_code, 0) << context.err;
    const size_t use = context.out.find("  use "), show = context.out.find("  show "),
                 reset = context.out.find("  reset ");
    // Only reset needs this check. A name that is not found gives npos, the largest size_t, so a
    // missing show fails the comparison with reset, and a missing use fails the one with show.
    ASSERT_NE(reset, std::string::npos) << context.out;
    EXPECT_LT(use, show);
    EXPECT_LT(show, reset);
    EXPECT_TRUE(sim.requests().empty());
}

// ---------------------------------------------------------------- the stand-in's own world

TEST_F(Apps, ALifecycleAgainstTheStandIn) {
    write_profile("workspace = \"ws_demo\"\n");
    // Runs a command that must succeed silently and returns its output. The checks are
    // expectations, so a failed step is reported and the later ones still run.
    auto ok = [&](const std::vector<std::string>& args) {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        EXPECT_EQ(r.err, "") << describe(args);
        return r.out;
    };
    const std::string created = ok({"apps", "create", "--name", "Scratch", "--app-id", "scratch"});
    // rfind with position 0 returns 0 only when the text starts with the part searched for. The
    // same form is used below wherever the rest of the output is not fixed.
    EXPECT_EQ(created.rfind("app_id: scratch\nworkspace_id: ws_demo\nstatus: active\n", 0), 0u) << created;

    const std::string listed = ok({"apps", "list"});
    // The name is scratch and not the "Scratch" typed, because create does not send the name; the
    // platform knows only the id.
    EXPECT_EQ(listed.rfind("items_count: 1\napp_id: scratch\nname: scratch\nhostname: scratch.apps.olvy.example\n"
                           "status: active\ncreated_at: ",
                           0),
              0u)
        << listed;
    // The time differs from run to run, so only its form is checked. The line end and $ make it
    // the last line of the output.
    EXPECT_TRUE(std::regex_search(listed, std::regex(R"(created_at: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d UTC\n$)")))
        << listed;

    // An active app stops at the guard; the platform is never asked to destroy it.
    sim.clear_requests();
    // Confirmed with --yes, so the status is the only thing left to stop it.
    RunResult guarded = run({"--yes", "apps", "destroy", "--app-id", "scratch"});
    EXPECT_EQ(guarded.exit_code, 1);
    EXPECT_EQ(guarded.err,
              "error: app `scratch` must be suspended before it can be destroyed (current status: active)\n\n"
              "Run: olvy apps suspend --app-id scratch\n");
    // The look at the app is a request as well, so the list is searched for a destroy and not
    // expected to be empty.
    for (const auto& request : sim.requests()) EXPECT_NE(request.target, "/v1/apps/destroy");

    // The same three lines come back from suspend, resume and status, each with the status the
    // world holds at that moment.
    EXPECT_EQ(ok({"apps", "suspend", "--app-id", "scratch"}),
              "app_id: scratch\nworkspace_id: ws_demo\nstatus: suspended\n");
    EXPECT_NE(ok({"apps", "show", "--app-id", "scratch"}).find("\nstatus: suspended\n"), std::string::npos);
    EXPECT_EQ(ok({"apps", "resume", "--app-id", "scratch"}),
              "app_id: scratch\nworkspace_id: ws_demo\nstatus: active\n");
    EXPECT_EQ(ok({"apps", "status", "--app-id", "scratch"}),
              "app_id: scratch\nworkspace_id: ws_demo\nstatus: active\n");
    // The resume above made the app active again, and the destroy further down requires a
    // suspended one. This is also the second "suspended" in the history.
    ok({"apps", "suspend", "--app-id", "scratch"});

    // A release made by a deployment shows in the lists.
    sim.world().with([](platform_sim::WorldState& s) {
        // No command in this test makes a release, so one is put straight into the world. Its
        // workspace and app must be those the commands name for the two lookups to find it.
        platform_sim::Release release;
        release.id = "rel_demo";
        release.workspace_id = platform_sim::kDemoWorkspaceId;
        release.app_id = "scratch";
        release.sequence = 1;
        s.releases.push_back(release);
        return 0;
    });
    // Only the start is compared, which is enough to show that the list is not empty and its first
    // release belongs to this app.
    EXPECT_EQ(ok({"apps", "releases-list", "--app-id", "scratch", "--output", "jsonl"})
                  .rfind(R"({"items":[{"app_id":"scratch",)", 0),
              0u);
    EXPECT_NE(
        ok({"apps", "release-show", "--app-id", "scratch", "--release-id", "rel_demo"}).find("release_id: rel_demo\n"),
        std::string::npos);

    // The app is suspended now, so the same command that was stopped before goes through. The
    // release that belongs to the app does not hold it back.
    EXPECT_EQ(ok({"--yes", "apps", "destroy", "--app-id", "scratch"}),
              "app_id: scratch\nworkspace_id: ws_demo\nstatus: destroyed\n");
    // A destroyed app is gone from the list, not shown there with another status.
    EXPECT_EQ(ok({"apps", "list"}), "items_count: 0\n");
    // Asking after a destroyed app is no error: the run exits 0 and the answer is false.
    EXPECT_EQ(ok({"apps", "exists", "--app-id", "scratch", "--output", "jsonl"}),
              "{\"app_id\":\"scratch\",\"exists\":false,\"workspace_id\":\"ws_demo\"}\n");

    // Every change is in the app's history, also after it is gone.
    const std::string history = ok({"apps", "history-query", "--app-id", "scratch", "--output", "json"});
    // The JSON form is the platform's body alone, so "events" is found at the top level.
    auto events = cli::JsonValue::parse(history)["events"];
    std::vector<std::string> kinds;
    for (const auto& event : events) kinds.push_back(event["event"].get<std::string>());
    // Oldest first, one event for each change. The destroy that the guard stopped left none, since
    // it never reached the platform, and the destroyed app's history can still be read.
    EXPECT_EQ(kinds, (std::vector<std::string>{"created", "suspended", "resumed", "suspended", "destroyed"}));
}
