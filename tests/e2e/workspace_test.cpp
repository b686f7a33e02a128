// The workspace commands through the real binary against the stand-in
// platform: requests sent, what is printed in each output mode, prompts on a
// console, refusals and the errors of missing values.
#include <gtest/gtest.h>

#include <filesystem>

#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using namespace std::chrono_literals;
using cli::JsonValue;
using platform_sim::json_answer;

namespace {

// The part that two 403 refusals share, up to and including the ": " after the brackets, so a test
// appends the platform's own message. It fits just those answers whose code is `forbidden`; an
// answer scripted with another code needs its text spelled out.
const std::string kForbiddenText =
    "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status 403, "
    "service unknown, code forbidden): ";

// olvy workspace [args], signed in as the demo user.
class Workspace : public SignedIn {
protected:
    // Hides the base class's `run` and puts the group name first, so an option given here lands
    // after `workspace`. Tests that need `--workspace` in front of the group call `sandbox.run`
    // instead and must then choose the working folder themselves.
    RunResult run(std::vector<std::string> args, RunOptions options = {}) const {
        args.insert(args.begin(), "workspace");
        return SignedIn::run(args, std::move(options));
    }

    // The same prefix for a run on a pseudo-terminal. The caller owns the session, and types into
    // it and waits for its exit through the returned pointer.
    std::unique_ptr<PtySession> start(std::vector<std::string> args) const {
        args.insert(args.begin(), "workspace");
        return SignedIn::start(args);
    }

    // Requests to the workspace endpoints, as sent.
    std::vector<platform_sim::Request> sent() const {
        std::vector<platform_sim::Request> out;
        // `rfind` with position 0 matches at the start and nowhere else, so this is a prefix test.
        // The order of `sim.requests()` is kept, which lets tests read `sent()[0]` as the first
        // request and `sent().back()` as the latest.
        for (auto& r : sim.requests())
            if (r.path().rfind("/v1/workspaces/", 0) == 0) out.push_back(r);
        return out;
    }

    // An unknown id is recorded as a failure and a default workspace is returned, so the caller's
    // comparisons go on and fail instead of reading an empty optional. ASSERT macros cannot be
    // used here because the method returns a value.
    platform_sim::Workspace world_workspace(const std::string& id) {
        auto found = sim.world().workspace(id);
        EXPECT_TRUE(found.has_value()) << id;
        return found.value_or(platform_sim::Workspace{});
    }
};

// Sets the working folder and leaves the other options at their defaults. The folder matters
// because an `olvy.toml` in it, or in a parent, can choose the workspace.
RunOptions in_dir(const std::filesystem::path& dir) {
    RunOptions options;
    options.cwd = dir;
    return options;
}

}  // namespace

// ---------------------------------------------------------------- against the platform's state

TEST_F(Workspace, LifecycleChangesWhatListShows) {
    // The profile file's text before any command; it is compared after the create and again at the
    // end, so none of the writes between may change it.
    const std::string before = *sandbox.read_cli_toml();

    RunResult created = run({"create", "--name", "  Research Lab  "});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    auto requests = sent();
    // An ASSERT, because the lines below index the vector and would read past its end if nothing
    // had been sent.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/workspaces/create");
    // The blanks around the typed name are gone, and a slug that was not given is sent as null,
    // not left out.
    EXPECT_EQ(requests[0].body, R"({"name":"Research Lab","slug":null})");
    std::vector<platform_sim::Workspace> all = sim.world().workspaces();
    ASSERT_EQ(all.size(), 2u);
    // The seeded Demo workspace comes first, so the new one is at index 1. Its id is taken from
    // the platform's state, which makes the comparison with the printed id a real check.
    const std::string id = all[1].id;
    EXPECT_EQ(created.out, "id: " + id + "\nname: Research Lab\nstatus: active\n");
    EXPECT_EQ(created.err, "");
    // Creating a workspace does not make it the profile's.
    EXPECT_EQ(*sandbox.read_cli_toml(), before);

    EXPECT_EQ(run({"list"}).out, "Demo (active)\nResearch Lab (active)\n");

    // The id goes in through the option because the profile still names no workspace, and the
    // option stands before the group, which the fixture's `run` cannot do.
    RunResult updated = sandbox.run({"--workspace", id, "workspace", "update", "--name", "Lab Two"},
                                    in_dir(workdir.path()));
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    // A list request was sent since the create, so the newest entry is the one to look at. The
    // body is compared as text, so the order of its members counts.
    EXPECT_EQ(sent().back().body, R"({"name":"Lab Two","workspace_id":")" + id + "\"}");
    // A search and not an equality: this pins the two neighbouring lines and leaves the rest of
    // the printed workspace open.
    EXPECT_NE(updated.out.find("name: Lab Two\nstatus: updated\n"), std::string::npos) << updated.out;
    EXPECT_EQ(run({"list"}).out, "Demo (active)\nLab Two (active)\n");

    RunResult transferred = sandbox.run({"--workspace", id, "workspace", "transfer", "--to-user-id", "usr_teammate"},
                                        in_dir(workdir.path()));
    ASSERT_EQ(transferred.exit_code, 0) << transferred.err;
    EXPECT_EQ(sent().back().body, R"({"new_owner_user_id":"usr_teammate","workspace_id":")" + id + "\"}");
    // Read from the platform's state, so the transfer is shown to have taken effect and not just
    // to have been reported.
    EXPECT_EQ(world_workspace(id).owner_user_id, "usr_teammate");
    RunResult shown = sandbox.run({"--workspace", id, "workspace", "show", "--output", "json"},
                                  in_dir(workdir.path()));
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    JsonValue item = JsonValue::parse(shown.out);
    EXPECT_EQ(item["owner_user_id"], "usr_teammate");
    // The demo user created this workspace, yet after the transfer is an ordinary member who can
    // still see it.
    EXPECT_EQ(item["role"], "member");

    // Archiving asks nothing and the list then shows the new status.
    RunResult archived = sandbox.run({"--workspace", "ws_demo", "workspace", "archive"},
                                     in_dir(workdir.path()));
    ASSERT_EQ(archived.exit_code, 0) << archived.err;
    EXPECT_EQ(sent().back().body, R"({"workspace_id":"ws_demo"})");
    EXPECT_EQ(run({"list"}).out, "Demo (archived)\nLab Two (active)\n");
    EXPECT_EQ(*sandbox.read_cli_toml(), before);
}

TEST_F(Workspace, RefusedWritesNameThePermission) {
    // A workspace the demo user belongs to but does not own: the platform
    // refuses archive and transfer there.
    auto foreign = sim.world().add_workspace("Foreign", platform_sim::kTeammateUserId);
    // Joining the member list leaves `owner_user_id` with the teammate, so the refusals below come
    // from ownership and not from the workspace being out of the demo user's sight.
    sim.world().with([&](platform_sim::WorldState& s) {
        s.find_workspace(foreign.id)->member_ids.push_back(platform_sim::kDemoUserId);
        return 0;
    });
    struct Row {
        std::vector<std::string> args;
        std::string refusal;
    };
    const std::vector<Row> rows = {
        {{"archive"}, "only the owner may archive workspace `" + foreign.id + "`"},
        {{"transfer", "--to-user-id", "usr_demo"}, "only the owner may transfer workspace `" + foreign.id + "`"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"--workspace", foreign.id, "workspace"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult r = sandbox.run(args, in_dir(workdir.path()));
        EXPECT_EQ(r.exit_code, 1) << describe(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
        // Three parts make the whole of stderr: the shared 403 text, the platform's sentence such
        // as "only the owner may archive workspace `<id>`", and the permission on its own line.
        // Equality also rules out further output.
        EXPECT_EQ(r.err, "error: " + kForbiddenText + row.refusal + "\nrequired permission: workspaces.write\n")
            << describe(row.args);
    }
    // Both refused writes must leave the state as it was: the archive would have changed the
    // status, the transfer the owner.
    EXPECT_EQ(world_workspace(foreign.id).status, "active");
    EXPECT_EQ(world_workspace(foreign.id).owner_user_id, platform_sim::kTeammateUserId);
}

// ---------------------------------------------------------------- refusals and failed requests

TEST_F(Workspace, FailedRequestsEndWithTheirStatus) {
    // `status` is what the platform answers and `exit_code` what the process ends with;
    // `permission_line` says whether stderr must name the permission.
    struct Row {
        std::vector<std::string> args;
        std::string method;
        std::string path;
        int status;
        int exit_code;
        bool permission_line;
    };
    // The exit code follows the status: 401 gives 10, 403 gives 11, 404 gives 12 and 409 gives 13.
    // The first row is the exception, as a 403 on `update` gains the permission line and ends with
    // 1. The archive row shows that the subcommand alone is not enough: its 404 keeps the plain
    // form.
    const std::vector<Row> rows = {
        {{"update", "--name", "x"}, "POST", "/v1/workspaces/update", 403, 1, true},
        // Only the writes to an existing workspace name the permission.
        {{"create", "--name", "x"}, "POST", "/v1/workspaces/create", 403, 11, false},
        {{"list"}, "GET", "/v1/workspaces/list", 403, 11, false},
        {{"show"}, "GET", "/v1/workspaces/list", 403, 11, false},
        {{"archive"}, "POST", "/v1/workspaces/archive", 404, 12, false},
        {{"transfer", "--to-user-id", "u"}, "POST", "/v1/workspaces/transfer-ownership", 409, 13, false},
        {{"update", "--name", "x"}, "POST", "/v1/workspaces/update", 401, 10, false},
    };
    for (const auto& row : rows) {
        // Forgets the previous row's requests, so the count at the end of the loop body belongs to
        // this row alone.
        sim.clear_requests();
        // The scripted answer stands in for what the platform's state would give, so `ws_demo` can
        // be refused although the demo user may change it. It must be set before the run that
        // meets it.
        sim.script(row.method, row.path, platform_sim::error_answer(row.status, "refused", "not this time"));
        std::vector<std::string> args = {"--workspace", "ws_demo", "workspace"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult r = sandbox.run(args, in_dir(workdir.path()));
        EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.args) << r.err;
        EXPECT_EQ(r.out, "") << describe(row.args);
        EXPECT_NE(r.err.find("not this time"), std::string::npos) << describe(row.args) << r.err;
        // The line break in front is part of the search, so the permission must start a line and
        // not merely end the error's sentence.
        const bool has_line = r.err.find("\nrequired permission: workspaces.write\n") != std::string::npos;
        EXPECT_EQ(has_line, row.permission_line) << describe(row.args) << r.err;
        if (row.permission_line) {
            // The refusal's own text, then the permission on a line of its own.
            EXPECT_EQ(r.err, "error: forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and "
                             "RBAC permissions (status 403, service unknown, code refused): not this time\n"
                             "required permission: workspaces.write\n")
                << describe(row.args);
        }
        // One request per command, so a failed one is not tried again, not even after the 401.
        EXPECT_EQ(sent().size(), 1u) << describe(row.args);
    }
}

TEST_F(Workspace, MissingValuesWithoutAConsoleSendNothing) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string no_workspace =
        "workspace id is required; provide --workspace or set `workspace` in olvy.toml";
    // A value of nothing but blanks counts as missing: `" \t "` as a name gives the same message
    // as no `--name` at all. Bare `workspace update` lacks both workspace and name, and its row
    // expects the complaint about the workspace.
    const std::vector<Row> rows = {
        {{"workspace", "create"}, "workspace name is required; provide --name"},
        {{"workspace", "create", "--name", " \t "}, "workspace name is required; provide --name"},
        {{"--workspace", "ws_demo", "workspace", "update"}, "workspace name is required; provide --name"},
        {{"--workspace", "ws_demo", "workspace", "update", "--name", "  "}, "workspace name is required; provide --name"},
        {{"--workspace", "ws_demo", "workspace", "transfer"}, "new owner user id is required; provide --to-user-id"},
        {{"--workspace", "ws_demo", "workspace", "transfer", "--to-user-id", " "},
         "new owner user id is required; provide --to-user-id"},
        // The workspace is settled before anything else is asked for.
        {{"workspace", "show"}, no_workspace},
        {{"workspace", "update"}, no_workspace},
        {{"workspace", "archive"}, no_workspace},
        {{"workspace", "transfer", "--to-user-id", "usr_teammate"}, no_workspace},
        {{"--workspace", "  ", "workspace", "archive"}, no_workspace},
    };
    for (const auto& row : rows) {
        RunResult r = sandbox.run(row.args, in_dir(workdir.path()));
        // Missing input ends with 2, which sets it apart from the 1 and the 10 to 13 of refused
        // requests.
        EXPECT_EQ(r.exit_code, 2) << describe(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
        EXPECT_EQ(r.err, "error: " + row.message + "\n") << describe(row.args);
    }
    // Nothing clears the requests inside the loop, so this one check after it covers all the rows.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Workspace, GroupWithoutSubcommandShowsHelp) {
    // Help shown because the subcommand is missing is an error: it goes to stderr with exit code
    // 2. Help asked for with `--help`, further down, goes to stdout with 0.
    RunResult r = run({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    for (const char* text : {"Create a new workspace", "List workspaces visible to the current user",
                             "Show one workspace by current context", "Update workspace metadata",
                             "Archive current workspace", "Transfer workspace ownership to another user"})
        EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    RunResult help = run({"transfer", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--to-user-id <TO_USER_ID>"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("New owner user ID (hint: olvy rbac members-list)"), std::string::npos) << help.out;
    EXPECT_TRUE(sim.requests().empty());
}

// ---------------------------------------------------------------- output forms

namespace {

// The two items use different member names: the first has `workspace_id` and `workspace_status`,
// the second `id` and `status`. The second's name is a number, which `list` prints as "-" and
// `show` as 7. The `path` member beside `items` shows that JSON output of `list` keeps the whole
// response.
const char* kTwoItems =
    R"({"items":[{"workspace_id":"ws_1","name":"Acme","workspace_status":"active"},)"
    R"({"id":"ws_2","name":7,"status":"archived","created_at":"2024-03-05T07:08:09Z"}],"path":"/x"})";

}  // namespace

TEST_F(Workspace, EachSubcommandInEachOutputForm) {
    // `response` is the scripted body; `table` and `json` are the two expected renderings of it.
    struct Row {
        std::vector<std::string> args;  // after the group
        std::string method;
        std::string path;
        std::string response;
        std::string table;
        std::string json;  // compact form of what both JSON modes print
    };
    const std::string created = R"({"workspace":{"workspace_id":"ws_9","name":"Lab","workspace_status":"active"}})";
    // Values of the wrong type fall back and do not fail: a `workspace_id` of 5 prints as "-", and
    // `items` given as an object counts as 0 items. `update` prints just the `workspace` member,
    // dropping `path`, and its table fills in "updated" because the response has no status; the
    // JSON form gets no such addition. The date 2024-03-05 is printed day first, as 05/03/2024.
    const std::vector<Row> rows = {
        {{"create", "--name", "Lab"}, "POST", "/v1/workspaces/create", created,
         "id: ws_9\nname: Lab\nstatus: active\n", R"({"response":)" + created + "}"},
        // Without a `workspace` member the body itself is the workspace.
        {{"create", "--name", "Lab"}, "POST", "/v1/workspaces/create", R"({"id":"ws_8","status":"pending"})",
         "id: ws_8\nname: -\nstatus: pending\n", R"({"response":{"id":"ws_8","status":"pending"}})"},
        {{"create", "--name", "Lab"}, "POST", "/v1/workspaces/create", R"({"workspace":{"workspace_id":5}})",
         "id: -\nname: -\nstatus: -\n", R"({"response":{"workspace":{"workspace_id":5}}})"},
        {{"list"}, "GET", "/v1/workspaces/list", kTwoItems, "Acme (active)\n- (archived) (current)\n",
         std::string(R"({"items_count":2,"response":)") + kTwoItems + "}"},
        {{"list"}, "GET", "/v1/workspaces/list", R"({"items":{"a":1}})", "no workspaces found\n",
         R"({"items_count":0,"response":{"items":{"a":1}}})"},
        {{"list"}, "GET", "/v1/workspaces/list", R"({})", "no workspaces found\n",
         R"({"items_count":0,"response":{}})"},
        {{"show"}, "GET", "/v1/workspaces/list", kTwoItems,
         "workspace_id: ws_2\nname: 7\nstatus: archived\ncreated_at: 05/03/2024 07:08:09 UTC\n",
         R"({"created_at":"2024-03-05T07:08:09Z","id":"ws_2","name":7,"status":"archived"})"},
        {{"update", "--name", "New"}, "POST", "/v1/workspaces/update",
         R"({"workspace":{"workspace_id":"ws_2","name":"New"},"path":"/p"})",
         "workspace_id: ws_2\nname: New\nstatus: updated\n", R"({"workspace":{"name":"New","workspace_id":"ws_2"}})"},
        {{"archive"}, "POST", "/v1/workspaces/archive", R"({})", "status: archived\n", R"({})"},
        // A status in the response wins over the command's word.
        {{"transfer", "--to-user-id", "usr_2"}, "POST", "/v1/workspaces/transfer-ownership",
         R"({"owner_user_id":"usr_2","status":"active"})", "status: active\n",
         R"({"owner_user_id":"usr_2","status":"active"})"},
    };
    for (const auto& row : rows) {
        for (const char* mode : {"table", "json", "jsonl"}) {
            // A script answers one request, so it is queued again for each mode and not once per
            // row.
            sim.script(row.method, row.path, json_answer(200, row.response));
            std::vector<std::string> args = {"--workspace", "ws_2", "workspace"};
            args.insert(args.end(), row.args.begin(), row.args.end());
            // Here `--output` follows the subcommand's own arguments; the test of `show` further
            // down puts it before the group, so both places must keep working.
            args.insert(args.end(), {"--output", mode});
            RunResult r = sandbox.run(args, in_dir(workdir.path()));
            const std::string what = describe(args);
            EXPECT_EQ(r.exit_code, 0) << what << r.err;
            EXPECT_EQ(r.err, "") << what;
            // Parsed so that one compact text in the row can serve both JSON modes, dumped once
            // without and once with indentation.
            const JsonValue expected = JsonValue::parse(row.json);
            if (std::string(mode) == "table") {
                EXPECT_EQ(r.out, row.table) << what;
            } else if (std::string(mode) == "jsonl") {
                // The whole document is one line in this mode: `list` does not print a line for
                // each item.
                EXPECT_EQ(r.out, expected.dump() + "\n") << what;
            } else {
                EXPECT_EQ(r.out, expected.dump(2) + "\n") << what;
            }
        }
    }
    // A script left over would mean that some run succeeded without sending its request.
    EXPECT_EQ(sim.pending_scripts(), 0u);
}

TEST_F(Workspace, PrettyJsonIsIndentedByTwo) {
    sim.script("GET", "/v1/workspaces/list", json_answer(200, R"({"items":[{"id":"ws_1"}]})"));
    RunResult r = run({"list", "--output", "json"});
    // Written out in full, because the table-driven test builds its expectation with `dump(2)` and
    // so does not spell out the layout. The order of the members and the closing line break are
    // pinned as well.
    EXPECT_EQ(r.out,
              "{\n"
              "  \"items_count\": 1,\n"
              "  \"response\": {\n"
              "    \"items\": [\n"
              "      {\n"
              "        \"id\": \"ws_1\"\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}\n");
}

// ---------------------------------------------------------------- the current mark of list

TEST_F(Workspace, ListMarksTheWorkspaceThisRunOrFolderPins) {
    // Added after the seeded Demo, so it is the second line in each listing below.
    auto second = sim.world().add_workspace("Second");
    const std::string second_line = "Second (active)";
    write_profile("workspace = \"ws_demo\"\n");

    // The profile's workspace alone marks nothing.
    EXPECT_EQ(run({"list"}).out, "Demo (active)\n" + second_line + "\n");

    TempDir project;
    // The blanks inside the quotes are deliberate: an id read from a project file is trimmed
    // before it is compared, so this still marks Second.
    write_file(project.path() / "olvy.toml", "workspace = \"  " + second.id + " \"\n");
    std::filesystem::create_directories(project.path() / "sub");
    // The run starts in `sub`, which has no `olvy.toml`, so the file has to be found in the parent
    // folder.
    EXPECT_EQ(run({"list"}, in_dir(project.path() / "sub")).out,
              "Demo (active)\n" + second_line + " (current)\n");

    // The option wins over the project file.
    RunResult r = sandbox.run({"--workspace", "ws_demo", "workspace", "list"}, in_dir(project.path()));
    EXPECT_EQ(r.out, "Demo (active) (current)\n" + second_line + "\n");
    // Compared as given, not trimmed.
    r = sandbox.run({"--workspace", " ws_demo", "workspace", "list"}, in_dir(project.path()));
    // `" ws_demo"` with its leading blank differs from `ws_demo`, so Demo gets no mark. Second
    // gets none either, because the option still sets aside the project file, even when it matches
    // nothing.
    EXPECT_EQ(r.out, "Demo (active)\n" + second_line + "\n");
}

TEST_F(Workspace, ListNeverMarksAnItemWithoutAnId) {
    // Both show "-" where the id goes; only the one whose id is "-" is current.
    sim.script("GET", "/v1/workspaces/list",
               json_answer(200, R"({"items":[{"name":"NoId","workspace_id":null},{"id":"-","name":"Dash"}]})"));
    // Joined with "=", so that the lone "-" is taken as the option's value.
    RunResult r = sandbox.run({"--workspace=-", "workspace", "list"}, in_dir(workdir.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Neither item has a status, so the brackets hold "-" on both lines; the mark is what tells
    // them apart.
    EXPECT_EQ(r.out, "NoId (-)\nDash (-) (current)\n");
}

// ---------------------------------------------------------------- show

TEST_F(Workspace, ShowFindsTheItemTheIdNames) {
    // `items` is either a JSON array, to be wrapped as the `items` member, or an object used as
    // the entire body.
    struct Row {
        std::string name;
        std::string items;
        std::string id;
        std::string expect;  // the printed item, compact; empty when not found
    };
    // The look-up goes by `workspace_id` first and falls back to `id` for an item whose
    // `workspace_id` is absent or not a string. So `{"workspace_id":7,"id":"ws_1"}` is found as
    // `ws_1`, while `{"workspace_id":"ws_2","id":"ws_1"}` is not, since its string `workspace_id`
    // names another workspace.
    const std::vector<Row> rows = {
        {"by workspace_id", R"([{"workspace_id":"ws_1","n":1}])", "ws_1", R"({"n":1,"workspace_id":"ws_1"})"},
        // An item named by `workspace_id` wins over an earlier one named by `id`.
        {"workspace_id first", R"([{"id":"ws_1","n":1},{"workspace_id":"ws_1","n":2}])", "ws_1",
         R"({"n":2,"workspace_id":"ws_1"})"},
        // Items the picker and list name by `id` alone are found too.
        {"by id", R"([{"id":"ws_0"},{"id":"ws_1","n":3}])", "ws_1", R"({"id":"ws_1","n":3})"},
        {"non-string workspace_id", R"([{"workspace_id":7,"id":"ws_1"}])", "ws_1", R"({"id":"ws_1","workspace_id":7})"},
        {"other id", R"([{"workspace_id":"ws_2","id":"ws_1"}])", "ws_1", ""},
        {"no items", R"({"a":1})", "ws_1", ""},
        // An item without any id is not the workspace "-".
        {"dash", R"([{"name":"x"}])", "-", ""},
    };
    for (const auto& row : rows) {
        // The first character decides, so a row's `items` must not be empty or start with a blank.
        // `[{"name":"x"}]` becomes `{"items":[{"name":"x"}]}`; `{"a":1}` is sent as it is.
        const std::string body = row.items.front() == '[' ? R"({"items":)" + row.items + "}" : row.items;
        sim.script("GET", "/v1/workspaces/list", json_answer(200, body));
        RunResult r =
            sandbox.run({"--workspace=" + row.id, "--output", "jsonl", "workspace", "show"}, in_dir(workdir.path()));
        if (row.expect.empty()) {
            // The request itself succeeded with 200, so a missing item ends with the general code
            // 1 and not with the 12 that a 404 from the platform gives.
            EXPECT_EQ(r.exit_code, 1) << row.name;
            EXPECT_EQ(r.out, "") << row.name;
            EXPECT_EQ(r.err, "error: workspace `" + row.id + "` not found\n") << row.name;
        } else {
            EXPECT_EQ(r.exit_code, 0) << row.name << r.err;
            EXPECT_EQ(r.out, row.expect + "\n") << row.name;
        }
    }
}

// ---------------------------------------------------------------- on a console

TEST_F(Workspace, CreateAsksForTheName) {
    auto s = start({"create"});
    ASSERT_TRUE(s->wait_for("Workspace name  (display name for your workspace):"));
    // "\r" is what the Enter key sends. The blanks around the name check that typed input is
    // trimmed just as the value of `--name` is.
    s->send("  Console Lab \r");
    ASSERT_TRUE(s->wait_for("Console Lab"));
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    // The prompt must hand the terminal back in its normal line mode, or the user's shell would be
    // left unusable after the command.
    EXPECT_TRUE(s->terminal_cooked());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].body, R"({"name":"Console Lab","slug":null})");
}

TEST_F(Workspace, UpdatePicksTheWorkspaceBeforeAskingTheName) {
    auto second = sim.world().add_workspace("Second");
    auto s = start({"update"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)"));
    // Waits until the second entry is on screen before any key is sent, so the Down key acts on a
    // filled list.
    ASSERT_TRUE(s->wait_for("Second  (" + second.id + ")"));
    // The cursor starts on Demo, the first entry, so one Down reaches Second. Picking an entry
    // other than the first shows that the choice is what gets used.
    s->send(std::string(keys::kDown) + keys::kEnter);
    ASSERT_TRUE(s->wait_for("Workspace set to"));
    ASSERT_TRUE(s->wait_for("Workspace name  (new display name for this workspace):"));
    s->send("Renamed\r");
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_EQ(world_workspace(second.id).name, "Renamed");
    auto requests = sent();
    // One request fills the picker and one does the update; the chosen id goes straight into the
    // body without another look-up.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
    EXPECT_EQ(requests[1].body, R"({"name":"Renamed","workspace_id":")" + second.id + "\"}");
}

TEST_F(Workspace, TransferAsksForTheNewOwner) {
    // With a workspace in the profile no picker opens, so the owner's id is the first thing asked
    // for.
    write_profile("workspace = \"ws_demo\"\n");
    auto s = start({"transfer"});
    ASSERT_TRUE(s->wait_for("New owner user ID  (user who will become workspace owner):"));
    s->send("usr_teammate\r");
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_EQ(world_workspace("ws_demo").owner_user_id, "usr_teammate");
    EXPECT_NE(s->plain_output().find("transferred"), std::string::npos) << s->plain_output();
}

TEST_F(Workspace, ArchiveOnAConsoleAsksNothing) {
    write_profile("workspace = \"ws_demo\"\n");
    auto s = start({"archive"});
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_EQ(world_workspace("ws_demo").status, "archived");
    // `rfind` at position 0 demands that the output begins with these lines, so no prompt or
    // picker may come before them. The text stops at `created_at: ` because the time after it is
    // not fixed here.
    EXPECT_EQ(s->plain_output().rfind("workspace_id: ws_demo\nname: Demo\nstatus: archived\ncreated_at: ", 0), 0u)
        << s->plain_output();
    EXPECT_EQ(s->plain_output().find("confirm"), std::string::npos);
}

TEST_F(Workspace, CancelledPickerSendsNothingFurther) {
    // Values other than the workspace are given where a subcommand needs them, so the picker is
    // the one prompt these runs can show.
    const std::vector<std::vector<std::string>> rows = {
        {"show"}, {"update", "--name", "x"}, {"archive"}, {"transfer", "--to-user-id", "usr_teammate"}};
    for (const auto& args : rows) {
        sim.clear_requests();
        auto s = start(args);
        ASSERT_TRUE(s->wait_for("Demo  (ws_demo)")) << describe(args) << s->plain_output();
        s->send(keys::kEscape);
        EXPECT_TRUE(s->wait_for("error: no workspace selected\n")) << describe(args) << s->plain_output();
        // Leaving the picker ends with 1, unlike the 2 of a run without a console that lacks a
        // workspace.
        EXPECT_EQ(s->wait_exit(), 1) << describe(args);
        EXPECT_TRUE(s->terminal_cooked()) << describe(args);
        auto requests = sent();
        // The single request is the one that filled the picker. Finding no second one shows that
        // Escape stops the command before its own work begins.
        ASSERT_EQ(requests.size(), 1u) << describe(args);
        EXPECT_EQ(requests[0].target, "/v1/workspaces/list") << describe(args);
    }
    // The seeded values still stand, so none of the cancelled update, archive or transfer reached
    // the platform.
    auto demo = world_workspace("ws_demo");
    EXPECT_EQ(demo.name, "Demo");
    EXPECT_EQ(demo.status, "active");
    EXPECT_EQ(demo.owner_user_id, platform_sim::kDemoUserId);
}

TEST_F(Workspace, ShowOfAPickedWorkspaceKnownOnlyById) {
    const char* listed = R"({"items":[{"id":"ws_1","name":"Acme","status":"active"}]})";
    sim.script("GET", "/v1/workspaces/list", json_answer(200, listed));
    // The same answer is queued twice because the list is fetched twice: once for the picker and
    // once by `show` itself after the choice.
    sim.script("GET", "/v1/workspaces/list", json_answer(200, listed));
    auto s = start({"show"});
    ASSERT_TRUE(s->wait_for("Acme  (ws_1)"));
    s->send(keys::kEnter);
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    // The listed item has just `id`, yet the table labels it `workspace_id`; the picked id must
    // also be found through the fallback to `id`.
    EXPECT_NE(s->plain_output().find("workspace_id: ws_1\nname: Acme\nstatus: active\n"), std::string::npos)
        << s->plain_output();
}

TEST_F(Workspace, ListOnAConsoleIsColoured) {
    sim.script("GET", "/v1/workspaces/list", json_answer(200, kTwoItems));
    PtyOptions options;
    options.cwd = workdir.path();
    // Built directly and not through `start`, which would put the group name ahead of
    // `--workspace`.
    PtySession s(sandbox, olvy_binary(), {"--workspace", "ws_1", "workspace", "list"}, options);
    EXPECT_EQ(s.wait_exit(), 0);
    // The raw output is compared so that the colour codes count: "active" and the mark are green,
    // "archived" stays plain. The terminal turns each line break into "\r\n".
    EXPECT_EQ(s.output(), "Acme (\x1b[32mactive\x1b[0m) \x1b[32m(current)\x1b[0m\r\n- (archived)\r\n");
}
