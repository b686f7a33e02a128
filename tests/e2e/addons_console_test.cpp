// The addons commands on a console: the add-on picker, the delete warning
// and question, the database add-on picker, create's app prompt and the
// workspace picker that `open` may show twice.
#include "apps_fixture.hpp"

using namespace appstest;
using platform_sim::json_answer;

namespace {

// Waited for as one piece, so the console must print both lines unbroken. The text names `a1`,
// which ties it to cases that resolve to that id: the padded `" a1 "` row passes only if the id is
// trimmed before it is printed.
const std::string kWarning =
    "Warning: deleting addon `a1` is destructive and removes runtime container, dedicated volume, and stored addon "
    "data.\n"
    "Before continuing, make sure you copied/exported any required data (database dump/backup).\n";
// Live, deleted in two spellings, a null record status over a deleted
// entry status, a wrapped record with the entry's id, and one without id.
const std::string kListed =
    R"({"items":[)"
    R"({"addon_id":"a1","addon_code":"ADD-1","addon_type":"postgres","app_id":"shop","addon_status":"running"},)"
    R"({"addon_id":"gone","addon_code":"ADD-7","addon_status":"deleted"},)"
    R"({"addon_id":"gone2","addon_code":"ADD-8","status":"DeLeTeD"},)"
    R"({"addon":{"addon_type":"redis","addon_code":"ADD-2"},"id":"e2"},)"
    R"({"addon_id":"n1","addon_status":null,"status":"deleted"},)"
    R"({"addon_code":"ADD-9"}]})";
// Three of the six records in kListed survive, in list order, so the index here is also the number
// of Down presses that reaches an entry. The second label joins type and code from the wrapped
// record with the id beside it. The third shows the fallbacks: `addon` for a missing type,
// `unknown` for a missing code, `unknown-app` for a missing app.
const std::vector<std::string> kLabels = {"postgres ADD-1  app:shop  id:a1", "redis ADD-2  app:unknown-app  id:e2",
                                          "addon unknown  app:unknown-app  id:n1"};

class AddonsConsole : public AppsFixture {};

}  // namespace

// Each row runs a command without an identifier, drives the picker by keys and then reads the
// choice back from the id in the request that follows.
TEST_F(AddonsConsole, PickerOffersLiveAddons) {
    struct Row {
        std::vector<std::string> args;
        std::string keys;
        std::optional<std::string> chosen;  // none: cancelled
        // Also serves as the expected request path. It stays empty on a cancelled row, because
        // nothing is sent after the list.
        std::string path;
    };
    // Zero Downs choose `a1`, one chooses `e2` and two choose `n1`. The last case also shows that
    // a null `addon_status` hides the entry's `"status":"deleted"`, so `n1` still counts as live.
    const std::vector<Row> rows = {
        {{"addons", "show"}, keys::kEscape, std::nullopt, ""},
        {{"addons", "show"}, keys::kEnter, "a1", "/addons/show"},
        {{"addons", "suspend"}, std::string(keys::kDown) + keys::kEnter, "e2", "/addons/suspend"},
        {{"addons", "resume"}, std::string(keys::kDown) + keys::kDown + keys::kEnter, "n1", "/addons/resume"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row.args) + row.path);
        // The rows share one simulator, and without this the previous row's requests would count
        // against this row's expected list.
        sim.clear_requests();
        sim.script("POST", "/v1/addons/list", json_answer(200, kListed));
        // A cancelled row gets no second answer, in line with its expected requests, which end at
        // the list.
        if (row.chosen) sim.script("POST", "/v1" + row.path, json_answer(200, "{}"));
        auto s = start(row.args);
        // The title and the cancel message are the same for every command that uses this picker,
        // so the show, suspend and resume rows expect the delete wording too.
        ASSERT_TRUE(s->wait_for("Select add-on to delete")) << s->plain_output();
        // All labels must be on screen before keys are sent, since a Down pressed before the list
        // is drawn could select another entry.
        for (const auto& label : kLabels) ASSERT_TRUE(s->wait_for(label)) << label << "\n" << s->plain_output();
        s->send(row.keys);
        EXPECT_EQ(s->wait_exit(), row.chosen ? 0 : 1) << s->plain_output();
        // The picker reads single keys, so the terminal mode has to be back to normal after a
        // choice and after Escape alike.
        EXPECT_TRUE(s->terminal_cooked());
        const std::string plain = s->plain_output();
        // `id:gone` is also the start of `id:gone2`, so one search covers both deleted ids.
        // `ADD-9` belongs to the record that has no id and could not be acted on.
        for (const char* gone : {"id:gone", "ADD-7", "ADD-8", "ADD-9"})
            EXPECT_EQ(plain.find(gone), std::string::npos) << gone << "\n" << plain;
        std::vector<SentRequest> sent = {v1_post("/addons/list", kLookupBody)};
        if (row.chosen) {
            sent.push_back(v1_post(row.path, addon_body(*row.chosen)));
        } else {
            EXPECT_NE(plain.find("error: addon delete cancelled\n"), std::string::npos) << plain;
        }
        expect_sent(sent, describe(row.args));
    }
}

// Three separate endings are told apart: an empty list, a list whose entries are all filtered out,
// and an answer without `items`. In the second, one entry is deleted (spelled `Deleted`) and the
// other has a code but no id. No picker opens, so the command exits by itself and no keys are
// sent.
TEST_F(AddonsConsole, PickerWithNothingToOffer) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"items":[]})", "no add-ons found in current workspace/app"},
        {R"({"items":[{"addon_id":"g","addon_status":"Deleted"},{"addon_code":"x"}]})",
         "no active add-ons found in current workspace/app"},
        {R"({"addons":[]})", "addons list returned no items field"},
    };
    for (const auto& [list, message] : rows) {
        SCOPED_TRACE(message);
        sim.clear_requests();
        sim.script("POST", "/v1/addons/list", json_answer(200, list));
        auto s = start({"--app", "a", "addons", "delete"});
        EXPECT_EQ(s->wait_exit(), 1) << s->plain_output();
        EXPECT_NE(s->plain_output().find("error: " + message + "\n"), std::string::npos) << s->plain_output();
        // The global `--app` narrows the lookup through `app_id`. The lookup is the whole traffic:
        // no delete request follows a failed pick.
        expect_sent({v1_post("/addons/list", R"({"app_id":"a","limit":500,"offset":0,"workspace_id":"ws_1"})")},
                    message);
    }
}

// The id is given in each row, by flag or as a positional target, so no list request is expected,
// and a declined delete leaves no traffic at all.
TEST_F(AddonsConsole, DeleteWarnsAndAsks) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string answer;  // empty: --yes, nothing is asked
        bool deleted;
    };
    // Enter alone counts as no, so destroying the add-on takes an explicit `y` or `--yes`.
    const std::vector<Row> rows = {
        {"Enter answers no", {"addons", "delete", "--addon-id", "a1"}, keys::kEnter, false},
        {"n", {"addons", "delete", "a1"}, "n", false},
        {"y", {"addons", "delete", "--addon-id", " a1 "}, "y", true},
        {"--yes asks nothing", {"--yes", "addons", "delete", "a1"}, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim.clear_requests();
        if (row.deleted) sim.script("POST", "/v1/addons/delete", json_answer(200, R"({"addon_status":"deleted"})"));
        auto s = start(row.args);
        if (!row.answer.empty()) {
            // The warning has to arrive as well as the question before the answer goes out, which
            // keeps a delete from being confirmed unseen.
            ASSERT_TRUE(s->wait_for(kWarning)) << s->plain_output();
            ASSERT_TRUE(s->wait_for("Continue and destroy this add-on?")) << s->plain_output();
            s->send(row.answer);
        }
        EXPECT_EQ(s->wait_exit(), row.deleted ? 0 : 1) << s->plain_output();
        EXPECT_TRUE(s->terminal_cooked());
        const std::string plain = s->plain_output();
        // With `--yes` the warning is dropped together with the question.
        if (row.answer.empty()) {
            EXPECT_EQ(plain.find("Warning:"), std::string::npos) << plain;
            EXPECT_EQ(plain.find("Continue and destroy"), std::string::npos) << plain;
        }
        if (row.deleted) {
            EXPECT_NE(plain.find("status: deleted\n"), std::string::npos) << plain;
            expect_sent({v1_post("/addons/delete", addon_body("a1"))}, row.name);
        } else {
            EXPECT_NE(plain.find("error: addon delete cancelled\n"), std::string::npos) << plain;
            expect_sent({}, row.name);
        }
    }
}

// Choosing an entry in the picker does not count as consent: the warning and the question still
// follow, and the delete is sent after `y`.
TEST_F(AddonsConsole, PickThenConfirm) {
    sim.script("POST", "/v1/addons/list", json_answer(200, kListed));
    sim.script("POST", "/v1/addons/delete", json_answer(200, "{}"));
    auto s = start({"addons", "delete"});
    ASSERT_TRUE(s->wait_for("Select add-on to delete")) << s->plain_output();
    ASSERT_TRUE(s->wait_for(kLabels.back())) << s->plain_output();
    // Enter without a Down takes the first entry, `a1`, the id that kWarning names.
    s->send(keys::kEnter);
    ASSERT_TRUE(s->wait_for(kWarning)) << s->plain_output();
    ASSERT_TRUE(s->wait_for("Continue and destroy this add-on?")) << s->plain_output();
    s->send("y");
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    expect_sent({v1_post("/addons/list", kLookupBody), v1_post("/addons/delete", addon_body("a1"))}, "picked");
}

TEST_F(AddonsConsole, DatabasePicker) {
    // Two of the three records are databases. The redis one has no code, so its label shows
    // `unknown`, and the minio one must not be offered.
    const std::string two =
        R"({"items":[{"addon_id":"p1","addon_type":"postgres","addon_code":"ADD-1"},)"
        R"({"addon_id":"r1","addon_type":"redis"},{"addon_id":"m1","addon_type":"minio","addon_code":"ADD-3"}]})";
    const std::string list_body = R"({"app_id":"a1","limit":500,"offset":0,"workspace_id":"ws_1"})";
    struct Row {
        std::string keys;
        bool chosen;
    };
    // One Down reaches `r1`, the second candidate. Escape ends with exit code 1 and no session
    // request.
    for (const Row& row : {Row{std::string(keys::kDown) + keys::kEnter, true}, Row{keys::kEscape, false}}) {
        SCOPED_TRACE(row.chosen);
        sim.clear_requests();
        sim.script("POST", "/v1/addons/list", json_answer(200, two));
        if (row.chosen) sim.script("POST", "/v1/addons/studio/session", json_answer(200, R"({"session_id":"s9"})"));
        auto s = start({"--app", "a1", "addons", "open", "--db"});
        ASSERT_TRUE(s->wait_for("Select DB add-on to open in hosted Studio")) << s->plain_output();
        ASSERT_TRUE(s->wait_for("postgres ADD-1  id:p1")) << s->plain_output();
        ASSERT_TRUE(s->wait_for("redis unknown  id:r1")) << s->plain_output();
        s->send(row.keys);
        EXPECT_EQ(s->wait_exit(), row.chosen ? 0 : 1) << s->plain_output();
        const std::string plain = s->plain_output();
        EXPECT_EQ(plain.find("id:m1"), std::string::npos) << plain;
        std::vector<SentRequest> sent = {v1_post("/addons/list", list_body)};
        if (row.chosen) {
            // Id and type come from the chosen record, app and workspace from the command's own
            // settings.
            sent.push_back(v1_post("/addons/studio/session",
                                   R"({"addon_id":"r1","addon_type":"redis","app_id":"a1","workspace_id":"ws_1"})"));
            // A console shows both output streams in one text, so the notice and the result rows
            // are looked for separately and their relative order is left open.
            EXPECT_NE(plain.find("Studio session created for addon `unknown` (type: redis).\n"), std::string::npos)
                << plain;
            EXPECT_NE(plain.find("addon_id: r1\naddon_type: redis\nsession_id: s9\n"), std::string::npos) << plain;
        } else {
            EXPECT_NE(plain.find("error: studio open cancelled\n"), std::string::npos) << plain;
        }
        expect_sent(sent, "db picker");
    }
}

TEST_F(AddonsConsole, OpenMayPickTheWorkspaceTwice) {
    write_profile("");  // no workspace anywhere
    sim.script("POST", "/v1/addons/list",
               json_answer(200, R"({"items":[{"addon_id":"p1","addon_type":"postgres","addon_code":"ADD-1"}]})"));
    sim.script("POST", "/v1/addons/studio/session", json_answer(200, "{}"));
    auto s = start({"--app", "a1", "addons", "open", "--db"});
    // The first round belongs to the frame shared by the commands, the second to `open`, which
    // resolves its workspace on its own. The first choice is not carried over, hence two identical
    // rounds.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)")) << i << s->plain_output();
        s->send(keys::kEnter);
        ASSERT_TRUE(s->wait_for("Workspace set to")) << i << s->plain_output();
    }
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_EQ(count_of(s->plain_output(), "Workspace set to: Demo  (ws_demo) (default)\n"), 2u) << s->plain_output();
    auto requests = sim.requests();
    // Checked with ASSERT because the lines below index into the list. Expected are two workspace
    // lists, one for each picker, then the add-on list and the session.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
    EXPECT_EQ(requests[1].target, "/v1/workspaces/list");
    // The picked `ws_demo` has to reach the body, since the profile offers no workspace.
    EXPECT_EQ(requests[2].body, R"({"app_id":"a1","limit":500,"offset":0,"workspace_id":"ws_demo"})");
    EXPECT_EQ(requests[3].target, "/v1/addons/studio/session");

    // Without --db the frame's picker still comes first.
    sim.clear_requests();
    auto bare = start({"addons", "open"});
    ASSERT_TRUE(bare->wait_for("Workspace  (search by name or id)")) << bare->plain_output();
    bare->send(keys::kEnter);
    EXPECT_EQ(bare->wait_exit(), 1) << bare->plain_output();
    EXPECT_NE(bare->plain_output().find("error: unsupported open target; use `olvy addons open --db`\n"),
              std::string::npos)
        << bare->plain_output();
    // One workspace list and nothing more: the target is refused after the picker, before any
    // add-on request.
    EXPECT_EQ(sim.requests().size(), 1u);
}

// The app is settled before the missing type is noticed, so the user answers a prompt and still
// gets the usage error with exit code 2.
TEST_F(AddonsConsole, CreateAsksForTheAppBeforeTheTypeFails) {
    // The stand-in's workspace has no apps, so the id is typed.
    auto s = start({"addons", "create"});
    ASSERT_TRUE(s->wait_for("App ID  (the app to attach this add-on to):")) << s->plain_output();
    // The carriage return is the Enter key that ends the typed line.
    s->send("a1\r");
    EXPECT_EQ(s->wait_exit(), 2) << s->plain_output();
    EXPECT_NE(s->plain_output().find(
                  "error: addon type is required; provide --addon-type postgres|mysql|mongodb|redis|minio\n"),
              std::string::npos)
        << s->plain_output();
    auto requests = sim.requests();
    // The apps list is the one request. It came back empty, which led to the typed prompt, and no
    // create was sent.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/apps/list");
}
