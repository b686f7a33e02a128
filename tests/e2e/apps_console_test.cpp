// The apps commands on a console: the workspace and app pickers, the typed
// app id, create's name, destroy's typed confirmation and release-show's
// choice of a release.
#include <regex>

#include "apps_fixture.hpp"

using namespace appstest;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

const std::string kReleasesBody = R"({"app_id":"a1","limit":50,"offset":0,"workspace_id":"ws_1"})";
// A complete release, one with only a negative sequence, a fractional and a
// textual sequence.
const std::string kFourReleases =
    R"({"items":[{"release_id":"r-7","release_sequence":7,"release_state":"live"},{"release_sequence":-1},)"
    R"({"release_id":"r-8","release_sequence":7.0,"release_state":"old"},{"release_id":"r-9","release_sequence":"9"}]})";

// The id is pasted into the JSON without escaping, so pass only ids free of quotes and
// backslashes. Blanks are kept, which the " r-7" case at the end of the file relies on.
std::string release_show_body(const std::string& release_id) {
    return R"({"app_id":"a1","release_id":")" + release_id + R"(","workspace_id":"ws_1"})";
}

// Adds nothing to the fixture; it gives the console tests a suite name of their own, by which they
// can be filtered.
class AppsConsole : public AppsFixture {};

}  // namespace

TEST_F(AppsConsole, WorkspaceThenAppArePickedOnceEach) {
    write_profile("");  // no workspace anywhere
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    auto s = start({"apps", "status"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)")) << s->plain_output();
    s->send(keys::kEnter);
    ASSERT_TRUE(s->wait_for("App  (search by name or code)")) << s->plain_output();
    // Waits for the entry itself, not only the heading, so that Enter finds something to pick.
    ASSERT_TRUE(s->wait_for("Shop (APP-1)"));
    s->send(keys::kEnter);
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    // A picker reads single keys; the run has to put the terminal back into line mode before it
    // exits, or the shell after it would be left in the wrong mode.
    EXPECT_TRUE(s->terminal_cooked());

    const std::string plain = s->plain_output();
    // Counted instead of searched for: a second pick, or a redraw that repeats the line, would
    // make it 2.
    EXPECT_EQ(count_of(plain, "Workspace set to: Demo  (ws_demo) (default)\n"), 1u) << plain;
    EXPECT_NE(plain.find("app_id: " + app.id + "\nworkspace_id: ws_demo\nstatus: active\n"), std::string::npos)
        << plain;
    auto requests = sim.requests();
    // Two lists and the command itself. The picked ids are used directly, with no further lookup.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
    EXPECT_EQ(requests[1].target, "/v1/apps/list");
    // The picker asks for one page of 500, while `apps list` without options sends null for both
    // numbers.
    EXPECT_EQ(requests[1].body, R"({"limit":500,"offset":0,"workspace_id":"ws_demo"})");
    EXPECT_EQ(requests[2].target, "/v1/apps/status");
    EXPECT_EQ(requests[2].body, R"({"app_id":")" + app.id + R"(","workspace_id":"ws_demo"})");
}

// A platform's names, and what the operator types, cannot reorder what the
// pickers show: every bidirectional control is drawn as U+FFFD.
TEST_F(AppsConsole, PickersShowNoBidirectionalControl) {
    write_profile("");
    sim.script("GET", "/v1/workspaces/list",
               json_answer(200, R"({"items":[{"id":"ws_1","name":"Ac\u202eme\u2066x\u2069"}]})"));
    sim.script("POST", "/v1/apps/list",
               json_answer(200, R"({"items":[{"id":"a1","name":"Sh\u202dop\u202a","code":"AP\u2067P\u202c"}]})"));
    sim.script("POST", "/v1/apps/status", json_answer(200, "{}"));
    auto s = start({"apps", "status"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)")) << s->plain_output();
    // One mark per control: the name holds three of them, so three U+FFFD appear, each in the
    // place of the character it replaces.
    ASSERT_TRUE(s->wait_for("Ac\uFFFDme\uFFFDx\uFFFD  (ws_1)")) << s->plain_output();
    // Typed into the search: echoed as U+FFFD, then erased again.
    s->send("\u202e");
    ASSERT_TRUE(s->wait_for("\uFFFD")) << s->plain_output();
    s->send(keys::kBackspace);
    s->send(keys::kEnter);
    ASSERT_TRUE(s->wait_for("App  (search by name or code)")) << s->plain_output();
    ASSERT_TRUE(s->wait_for("Sh\uFFFDop\uFFFD (AP\uFFFDP\uFFFD)")) << s->plain_output();
    s->send(keys::kEnter);
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();

    const std::string shown = s->output();
    for (const char* bidi : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"})
        EXPECT_EQ(shown.find(bidi), std::string::npos) << shown;
    // The line printed after the choice drops the controls instead of marking them, so "Ac", "me"
    // and "x" join to "Acmex".
    EXPECT_EQ(count_of(s->plain_output(), "Workspace set to: Acmex  (ws_1) (default)\n"), 1u) << s->plain_output();
    EXPECT_EQ(sim.requests().back().body, R"({"app_id":"a1","workspace_id":"ws_1"})");
}

TEST_F(AppsConsole, AppIdIsTypedWhenTheListGivesNoChoice) {
    // Three lists that leave nothing to pick. Each must lead to the same typed prompt and exit 0,
    // so even a 500 from the list does not end the command.
    const std::vector<std::pair<std::string, Answer>> lists = {
        {"a failed list", error_answer(500, "internal", "boom")},
        {"an empty list", json_answer(200, R"({"items":[]})")},
        {"items without ids", json_answer(200, R"({"items":[{"name":"x"}]})")},
    };
    for (const auto& [name, answer] : lists) {
        SCOPED_TRACE(name);
        sim.clear_requests();
        sim.script("POST", "/v1/apps/list", answer);
        sim.script("POST", "/v1/apps/show", json_answer(200, "{}"));
        auto s = start({"apps", "show"});
        ASSERT_TRUE(s->wait_for("App ID  (the app to target in the current workspace):")) << s->plain_output();
        // The blanks around the id are trimmed: "  a1 " reaches the output and the request as a1.
        // The carriage return is the Enter key.
        s->send("  a1 \r");
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        EXPECT_NE(s->plain_output().find("app_id: a1\nworkspace_id: ws_1\n"), std::string::npos) << s->plain_output();
        // The list is asked for first even when it fails. No workspace list is sent, because ws_1
        // comes from the profile.
        expect_sent({v1_post("/apps/list", R"({"limit":500,"offset":0,"workspace_id":"ws_1"})"),
                     v1_post("/apps/show", R"({"app_id":"a1","workspace_id":"ws_1"})")},
                    name);
    }
}

TEST_F(AppsConsole, CreateAsksForTheNameAfterTheWorkspace) {
    write_profile("");
    struct Row {
        std::vector<std::string> args;
        // A piece of a regular expression put into the expected body. A generated id ends in four
        // hex digits the test cannot foresee; a given id has no special characters and matches
        // itself.
        std::string id_pattern;
    };
    const std::vector<Row> rows = {
        {{"apps", "create"}, "console-shop-[0-9a-f]{4}"},
        // The name is asked for although the id is given, and is not sent.
        {{"apps", "create", "--app-id", "given-id"}, "given-id"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row.args));
        sim.clear_requests();
        auto s = start(row.args);
        ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)")) << s->plain_output();
        s->send(keys::kEnter);
        // The name may be typed only once the workspace picker has finished, and this line marks
        // its end.
        ASSERT_TRUE(s->wait_for("Workspace set to")) << s->plain_output();
        ASSERT_TRUE(s->wait_for("App name  (used to identify your app on the platform):")) << s->plain_output();
        // The name is trimmed, lowercased and hyphenated for the generated id: "  Console Shop "
        // gives console-shop- plus the four digits.
        s->send("  Console Shop \r");
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        auto requests = sim.requests();
        // Only the workspace list and the create: a new app is named, not picked, so the app list
        // is never fetched.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
        EXPECT_TRUE(std::regex_match(
            requests[1].body,
            std::regex(R"(\{"app_id":")" + row.id_pattern +
                       R"(","expected_version":null,"idempotency_key":null,"workspace_id":"ws_demo"\})")))
            << requests[1].body;
    }
    // Both exist on the platform now.
    EXPECT_EQ(sim.world().with([](platform_sim::WorldState& w) { return w.apps.size(); }), 2u);
}

// The phrase is trimmed at both ends and then compared exactly. "  apps destroy \t" passes, while
// other capitals or a doubled inner space cancel the run.
TEST_F(AppsConsole, DestroyAsksForThePhrase) {
    struct Row {
        std::string typed;
        int exit_code;
    };
    const std::vector<Row> rows = {{"  apps destroy \t\r", 0}, {"Apps Destroy\r", 1}, {"apps  destroy\r", 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed);
        sim.clear_requests();
        // Answers are scripted only for the accepted phrase. A refused row sends nothing, so its
        // answers would stay queued for a later round.
        if (row.exit_code == 0) {
            sim.script("POST", "/v1/apps/show", json_answer(200, R"({"status":"suspended"})"));
            sim.script("POST", "/v1/apps/destroy", json_answer(200, "{}"));
        }
        auto s = start({"apps", "destroy", "--app-id", "a1"});
        ASSERT_TRUE(s->wait_for("Type `apps destroy` to confirm this destructive operation")) << s->plain_output();
        s->send(row.typed);
        EXPECT_EQ(s->wait_exit(), row.exit_code) << s->plain_output();
        EXPECT_TRUE(s->terminal_cooked());
        if (row.exit_code == 0) {
            EXPECT_NE(s->plain_output().find("app_id: a1\nworkspace_id: ws_1\nstatus: destroyed\n"), std::string::npos)
                << s->plain_output();
            // The look at the app's status, then the destroy.
            EXPECT_EQ(sim.requests().size(), 2u);
        } else {
            EXPECT_NE(
                s->plain_output().find("error: confirmation mismatch: expected `apps destroy`; operation cancelled\n"),
                std::string::npos)
                << s->plain_output();
            EXPECT_TRUE(sim.requests().empty());
        }
    }
}

TEST_F(AppsConsole, ReleaseShowOffersTheReleases) {
    struct Row {
        std::string name;
        Answer list;
        std::string keys;                   // sent once the choice is drawn
        std::optional<std::string> chosen;  // the release id sent; none: no second request
        std::string message;                // the error line, when the run fails
        int exit_code;
    };
    // Down and Enter reach the second release, which has no id; the dash drawn in its place is
    // what gets sent. Escape ends the run after the list request.
    const std::vector<Row> rows = {
        {"Enter takes the first", json_answer(200, kFourReleases), keys::kEnter, "r-7", "", 0},
        {"a release without an id is sent as -", json_answer(200, kFourReleases),
         std::string(keys::kDown) + keys::kEnter, "-", "", 0},
        {"Escape", json_answer(200, kFourReleases), keys::kEscape, std::nullopt, "cancelled", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim.clear_requests();
        sim.script("POST", "/v1/apps/releases/list", row.list);
        if (row.chosen) sim.script("POST", "/v1/apps/releases/show", json_answer(200, "{}"));
        auto s = start({"apps", "release-show", "--app-id", "a1"});
        ASSERT_TRUE(s->wait_for("Select release")) << s->plain_output();
        // Only a non-negative whole number counts as a revision: 7 is shown, while -1, 7.0 and the
        // text "9" each become a dash. A missing id or state becomes a dash too.
        for (const char* line : {"r-7  rev=7  live", "-  rev=-  -", "r-8  rev=-  old", "r-9  rev=-  -"})
            ASSERT_TRUE(s->wait_for(line)) << line << "\n" << s->plain_output();
        s->send(row.keys);
        EXPECT_EQ(s->wait_exit(), row.exit_code) << s->plain_output();
        EXPECT_TRUE(s->terminal_cooked());
        // The chooser asks for 50 releases from offset 0, unlike `apps releases-list`, which sends
        // null for both when they are not given.
        std::vector<SentRequest> sent = {v1_post("/apps/releases/list", kReleasesBody)};
        if (row.chosen) {
            sent.push_back(v1_post("/apps/releases/show", release_show_body(*row.chosen)));
            EXPECT_NE(s->plain_output().find("app_id: a1\nworkspace_id: ws_1\n"), std::string::npos);
        } else {
            EXPECT_NE(s->plain_output().find("error: " + row.message + "\n"), std::string::npos) << s->plain_output();
        }
        expect_sent(sent, row.name);
    }
}

// No key is sent in this test: with nothing to offer, the run must end by itself and not wait at
// an empty choice.
TEST_F(AppsConsole, ReleaseShowWithNothingToChooseFrom) {
    struct Row {
        std::string name;
        Answer list;
        std::string message;
        int exit_code;
    };
    // Only "items" is read, so a list under "releases" counts as empty and exits 1. The refused
    // list exits 11, not the 1 of a refused `apps releases-list`.
    const std::vector<Row> rows = {
        {"an empty list", json_answer(200, R"({"items":[]})"), "no releases found for app `a1`", 1},
        {"releases under another key", json_answer(200, R"({"releases":[{"release_id":"r-1"}]})"),
         "no releases found for app `a1`", 1},
        // The list is only there to choose from: a 403 keeps its status.
        {"a refused list", error_answer(403, "forbidden", "no"), kForbidden, 11},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim.clear_requests();
        sim.script("POST", "/v1/apps/releases/list", row.list);
        auto s = start({"apps", "release-show", "--app-id", "a1"});
        EXPECT_EQ(s->wait_exit(), row.exit_code) << s->plain_output();
        EXPECT_NE(s->plain_output().find("error: " + row.message + "\n"), std::string::npos) << s->plain_output();
        expect_sent({v1_post("/apps/releases/list", kReleasesBody)}, row.name);
    }

    // A given release id needs no choice, on a console too.
    sim.clear_requests();
    sim.script("POST", "/v1/apps/releases/show", json_answer(200, "{}"));
    // The option's value is not trimmed: the leading blank of " r-7" arrives in the request body.
    auto s = start({"apps", "release-show", "--app-id", "a1", "--release-id", " r-7"});
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    expect_sent({v1_post("/apps/releases/show", release_show_body(" r-7"))}, "given");
}
