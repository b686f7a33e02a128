// The prompts, pickers and the typed confirmation, driven through a small
// probe program: on a pseudo-terminal as an operator would, and without a
// console as scripts do.
#include <gtest/gtest.h>

#include <regex>

#include "platform_sim/sim.hpp"
#include "pty.hpp"
#include "run.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = OLVY_CONSOLE_PROBE;

// Each test gets a fresh sandbox. start() runs the probe on a pseudo-terminal and returns a live
// session to type into, while run() goes through without a console and returns the finished
// result.
class Prompts : public testing::Test {
protected:
    std::unique_ptr<PtySession> start(const std::vector<std::string>& args, PtyOptions options = {}) {
        return std::make_unique<PtySession>(sandbox, kProbe, args, std::move(options));
    }
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
        return sandbox.run_binary(kProbe, args, std::move(options));
    }

    Sandbox sandbox;
};

// Matches the escape sequences that set colour and text style, which end in "m". Cursor movement
// ends in other letters and does not count.
bool has_colour_codes(const std::string& text) { return std::regex_search(text, std::regex("\x1b\\[[0-9;]*m")); }

}  // namespace

// ---------------------------------------------------------------- without a console

TEST_F(Prompts, WithoutAConsoleTheCallersMessageDecides) {
    struct Row {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int exit_code;
    };
    // The first and third rows both lack an answer, yet the message naming --name expects exit
    // code 2 and the one about finishing login expects 1. A value of only blanks counts as
    // missing, as the second row shows.
    const std::vector<Row> rows = {
        {{"text", "Name:", "workspace name is required; provide --name"},
         "",
         "error: workspace name is required; provide --name\n",
         2},
        {{"text", "Name:", "workspace name is required; provide --name", "   "},
         "",
         "error: workspace name is required; provide --name\n",
         2},
        {{"text", "Token:", "access token is required to finish login"},
         "",
         "error: access token is required to finish login\n",
         1},
        {{"text", "Name:", "name is required; provide --name", "  abc \t"}, "result=[abc]\n", "", 0},
        {{"confirm", "routes delete"}, "", "error: routes delete requires confirmation: rerun with --yes\n", 2},
        // The phrase is reported as the caller gave it.
        {{"confirm", " apps destroy "}, "", "error:  apps destroy  requires confirmation: rerun with --yes\n", 2},
        {{"confirm", "routes delete", "--yes"}, "result=[confirmed]\n", "", 0},
        {{"app", "missing=app id is required; provide --app-id"}, "", "error: app id is required; provide --app-id\n", 2},
        {{"app", "value= app_1 "}, "result=[app_1]\n", "", 0},
        {{"workspace", "ws= ws_p "}, "result=[ws_p]\n", "", 0},
        // An override is taken as given, blanks and all.
        {{"workspace", "override= ws_o ", "ws=ws_p"}, "result=[ ws_o ]\n", "", 0},
        {{"workspace", "override=  ", "ws=ws_p"}, "result=[ws_p]\n", "", 0},
    };
    for (const auto& row : rows) {
        // The failure labels read args[1], so a new row needs at least two arguments.
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, row.out) << row.args[0] << " " << row.args[1];
        EXPECT_EQ(r.err, row.err) << row.args[0] << " " << row.args[1];
        EXPECT_EQ(r.exit_code, row.exit_code) << row.args[0] << " " << row.args[1];
    }
}

TEST_F(Prompts, WorkspaceWithoutAConsoleFailsBeforeAnyRequest) {
    platform_sim::Server sim;
    // The address and token are supplied so that a request would be possible. An empty request log
    // then shows that the missing console is noticed before the network is used.
    RunResult r = run({"workspace", "base=" + sim.base_url(), "token=tok"});
    EXPECT_EQ(r.err, "error: workspace id is required; provide --workspace or set `workspace` in olvy.toml\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Prompts, ProjectFileSuppliesWorkspaceAndApp) {
    TempDir project;
    // The workspace is padded with blanks in the file and expected back without them.
    write_file(project.path() / "olvy.toml", "workspace = \" ws_file \"\napp = \"app_file\"\n");
    // The probe runs one level below the project file, so the file has to be found by looking in
    // parent directories.
    std::filesystem::create_directories(project.path() / "sub");
    RunOptions in_sub;
    in_sub.cwd = project.path() / "sub";
    // The project file wins over the profile; an explicit app value wins over the file.
    EXPECT_EQ(run({"workspace", "ws=ws_profile"}, in_sub).out, "result=[ws_file]\n");
    EXPECT_EQ(run({"app"}, in_sub).out, "result=[app_file]\n");
    // With both sources present, app_flag must beat app_file.
    EXPECT_EQ(run({"app", "value=app_flag"}, in_sub).out, "result=[app_flag]\n");
}

// ---------------------------------------------------------------- text prompt

TEST_F(Prompts, TextPromptAsksAgainOnAnEmptyLineAndTrims) {
    // Enter reaches a raw terminal as a carriage return, hence \r in the keys sent here and below.
    auto s = start({"text", "Workspace name  (display name for your workspace):",
                    "workspace name is required; provide --name"});
    ASSERT_TRUE(s->wait_for("Workspace name  (display name for your workspace):"));
    // An empty line is not an answer: the second line is.
    s->send("\r  Acme Corp  \r");
    ASSERT_TRUE(s->wait_for("result=[Acme Corp]"));
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_TRUE(s->terminal_cooked());
    // The answer stays on screen after the prompt.
    EXPECT_NE(s->plain_output().find("Workspace name  (display name for your workspace):   Acme Corp  "),
              std::string::npos);
}

// A line of blanks is treated differently from an empty one: it is accepted as an answer, trims to
// nothing and ends in the caller's error with code 2, with no second question.
TEST_F(Prompts, TextPromptWithOnlyBlanksFailsWithTheMissingMessage) {
    auto s = start({"text", "Name:", "workspace name is required; provide --name"});
    ASSERT_TRUE(s->wait_for("Name:"));
    s->send("   \r");
    ASSERT_TRUE(s->wait_for("error: workspace name is required; provide --name"));
    EXPECT_EQ(s->wait_exit(), 2);
}

TEST_F(Prompts, LineEditingKeys) {
    auto s = start({"input", "Value:"});
    ASSERT_TRUE(s->wait_for("Value:"));
    // Type, erase one, move left twice and insert, then Enter.
    s->send("abcz\x7f\x1b[D\x1b[DX\r");
    // Erasing z leaves "abc" with the cursor after c. Two steps left put it between a and b, where
    // X goes in, giving "aXbc".
    ASSERT_TRUE(s->wait_for("result=[aXbc]"));
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(Prompts, KeysTypedAheadReachTheNextPrompt) {
    // The probe asks two questions and joins the answers with "|", so a lost or misplaced key
    // shows in the result.
    auto s = start({"twice", "First:", "Second:"});
    ASSERT_TRUE(s->wait_for("First:"));
    // Both answers in one burst: the first prompt must not swallow the second's keys.
    s->send("one\rtwo\r");
    ASSERT_TRUE(s->wait_for("result=[one|two]")) << s->plain_output();
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(Prompts, KeysTypedRightAfterEscapeReachTheNextPrompt) {
    // Telling Escape from the start of a sequence means reading the next key;
    // when the picker is left with Escape, that key belongs to the next prompt.
    auto picker = start({"fuzzy-then-input", "Pick one", "Name:", "alpha", "beta"});
    // beta is the last entry, so the list has been drawn by the time Escape is sent.
    ASSERT_TRUE(picker->wait_for("beta"));
    // Escape and the text go out in one write, so "t" is already waiting when the picker checks
    // what follows Escape. Dropping it would give "yped".
    picker->send("\x1btyped\r");
    EXPECT_TRUE(picker->wait_for("result=[cancelled|typed]")) << picker->plain_output();
    EXPECT_EQ(picker->wait_exit(), 0);
    EXPECT_TRUE(picker->terminal_cooked());
}

// Input is still a terminal here and only standard error goes to a file. The probe must neither
// draw into that file nor fall back to the messages meant for runs without a console.
TEST_F(Prompts, RefusesToDrawWhenStandardErrorIsNotATerminal) {
    struct Row {
        std::vector<std::string> args;
        std::string forbidden;  // the text that must not be the error
    };
    const std::vector<Row> rows = {
        {{"text", "Name:", "workspace name is required; provide --name"}, "workspace name is required"},
        {{"confirm", "routes delete"}, "requires confirmation"},
        {{"fuzzy", "Pick", "0", "a", "b"}, "result="},
    };
    for (const auto& row : rows) {
        TempDir dir;
        PtyOptions options;
        options.stderr_file = dir.path() / "err.txt";
        auto s = start(row.args, options);
        // Nothing is typed: the probe has to end by itself, with 1 even where the missing-value or
        // confirmation message would have meant 2.
        EXPECT_EQ(s->wait_exit(), 1) << row.args[0];
        std::string err = read_file(dir.path() / "err.txt");
        EXPECT_EQ(err, "error: failed to show prompt: standard error is not a terminal\n") << row.args[0];
        EXPECT_EQ(err.find(row.forbidden), std::string::npos);
        EXPECT_TRUE(s->terminal_cooked());
    }
}

// ---------------------------------------------------------------- interruption

TEST_F(Prompts, CtrlCEndsThePromptAndRestoresTheTerminal) {
    // One entry per kind of prompt, since each must restore the terminal. The first spells out its
    // type because the type of the outer braced list is deduced from it.
    for (std::vector<std::string> args : {std::vector<std::string>{"input", "Value:"},
                                          {"fuzzy", "Value:", "0", "a", "b"},
                                          {"yesno", "Value:", "n"},
                                          {"multi", "Value:", "00", "a", "b"}}) {
        auto s = start(args);
        ASSERT_TRUE(s->wait_for("Value:")) << args[0];
        EXPECT_FALSE(s->terminal_cooked()) << args[0];  // raw while asking
        // Ctrl-C is sent as byte 0x03 after an ordinary key. The prompt has to recognise it
        // itself, which is why the expected end is an error message and exit code 1 and not death
        // by signal.
        s->send("x\x03");
        ASSERT_TRUE(s->wait_for("error: operation interrupted")) << args[0];
        EXPECT_EQ(s->wait_exit(), 1) << args[0];
        EXPECT_TRUE(s->terminal_cooked()) << args[0];
    }
}

// Here a real signal is sent from outside. The probe must put the terminal back and still die from
// that same signal, so that whoever started it sees the true cause.
TEST_F(Prompts, TerminationSignalRestoresTheTerminal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        auto s = start({"input", "Value:"});
        ASSERT_TRUE(s->wait_for("Value:"));
        EXPECT_FALSE(s->terminal_cooked());
        ::kill(s->pid(), sig);
        // -1 means there was no ordinary exit code; signal() then tells which signal ended the
        // process.
        EXPECT_EQ(s->wait_exit(), -1);
        EXPECT_EQ(s->signal(), sig);
        EXPECT_TRUE(s->terminal_cooked());
    }
}

// ---------------------------------------------------------------- typed confirmation

TEST_F(Prompts, TypedConfirmation) {
    struct Row {
        std::string phrase;
        std::string shown;  // the phrase in the prompt
        std::string typed;
        std::string expect;
        int exit_code;
    };
    // Both the phrase and the typed text are trimmed before they are compared, but case counts and
    // a leading part is not enough: "secrets purge" does not confirm "secrets purge-deleted". The
    // error quotes the expected phrase.
    const std::vector<Row> rows = {
        {"routes delete", "routes delete", "  routes delete \r", "result=[confirmed]", 0},
        {" routes delete ", "routes delete", "routes delete\r", "result=[confirmed]", 0},
        {"routes delete", "routes delete", "ROUTES DELETE\r",
         "error: confirmation mismatch: expected `routes delete`; operation cancelled", 1},
        {"secrets purge-deleted", "secrets purge-deleted", "secrets purge\r",
         "error: confirmation mismatch: expected `secrets purge-deleted`; operation cancelled", 1},
    };
    for (const auto& row : rows) {
        auto s = start({"confirm", row.phrase});
        // The prompt shows the trimmed phrase, unlike the error given without a console, which
        // keeps the caller's blanks.
        ASSERT_TRUE(s->wait_for("Type `" + row.shown + "` to confirm this destructive operation: ")) << row.phrase;
        s->send(row.typed);
        EXPECT_TRUE(s->wait_for(row.expect)) << row.phrase << "\n" << s->plain_output();
        EXPECT_EQ(s->wait_exit(), row.exit_code) << row.phrase;
        // The confirmation is drawn without colour.
        EXPECT_FALSE(has_colour_codes(s->output())) << testing::PrintToString(s->output());
    }
}

// ---------------------------------------------------------------- pickers

TEST_F(Prompts, PickersFollowTheKeys) {
    // For fuzzy and select the third argument is the index the cursor starts on. For multi it
    // holds one digit per entry, 1 meaning already ticked, and for yesno it is the default answer.
    struct Row {
        std::vector<std::string> args;
        std::string keys;
        std::string result;
    };
    const std::vector<std::string> names = {"alpha", "beta", "gamma"};
    // Takes the head by value, so each row gets its own list with the three names appended.
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), names.begin(), names.end());
        return head;
    };
    // Results are positions in the full list, not in the filtered one: "gam" leaves one match and
    // still gives 2. Up from the first entry wraps to the last. In the "zz" row nothing matches,
    // so Enter does nothing; two erases clear the filter and "bet" finds entry 1. That literal is
    // split after \x7f because b and e are hex digits and would be read as part of the escape.
    const std::vector<Row> rows = {
        {with({"fuzzy", "Pick one", "0"}), "\r", "result=[0]"},
        {with({"fuzzy", "Pick one", "0"}), "\x1b[B\x1b[B\r", "result=[2]"},
        {with({"fuzzy", "Pick one", "0"}), "\x1b[A\r", "result=[2]"},
        {with({"fuzzy", "Pick one", "0"}), "gam\r", "result=[2]"},
        {with({"fuzzy", "Pick one", "0"}), "a\x1b[B\r", "result=[1]"},  // alpha, beta, gamma all match "a"
        {with({"fuzzy", "Pick one", "0"}), "zz\r\x7f\x7f" "bet\r", "result=[1]"},
        {with({"fuzzy", "Pick one", "0"}), "\x1b", "result=[cancelled]"},
        {with({"fuzzy", "Pick one", "2"}), "\r", "result=[2]"},
        {with({"select", "Pick one", "1"}), "\x1b[B\r", "result=[2]"},
        {with({"select", "Pick one", "1"}), "\x1b", "result=[cancelled]"},
        {with({"multi", "Pick one", "010"}), "\r", "result=[1]"},
        {with({"multi", "Pick one", "000"}), " \x1b[B\x1b[B \r", "result=[0,2]"},
        {with({"multi", "Pick one", "000"}), " \x1b", "result=[cancelled]"},
        {{"yesno", "Pick one", "n"}, "\r", "result=[no]"},
        {{"yesno", "Pick one", "y"}, "\r", "result=[yes]"},
        {{"yesno", "Pick one", "n"}, "\x1bY", "result=[yes]"},  // no cancel: Escape is ignored
    };
    for (const auto& row : rows) {
        auto s = start(row.args);
        ASSERT_TRUE(s->wait_for("Pick one")) << row.args[0];
        s->send(row.keys);
        EXPECT_TRUE(s->wait_for(row.result)) << row.args[0] << " " << testing::PrintToString(row.keys) << "\n"
                                             << s->plain_output();
        // Cancelling a picker is an ordinary outcome for the probe, so those rows expect 0 as
        // well.
        EXPECT_EQ(s->wait_exit(), 0);
        EXPECT_TRUE(s->terminal_cooked());
    }
}

TEST_F(Prompts, FuzzyPickerShowsTheListAndTheChoice) {
    auto s = start({"fuzzy", "Workspace  (search by name or id)", "0", "Acme  (ws_1)", "Beta  (ws_2)"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)"));
    ASSERT_TRUE(s->wait_for("Acme  (ws_1)"));
    ASSERT_TRUE(s->wait_for("Beta  (ws_2)"));
    // "bet" matches only the second label, so Enter picks index 1 without any arrow key.
    s->send("bet\r");
    ASSERT_TRUE(s->wait_for("result=[1]"));
    EXPECT_EQ(s->wait_exit(), 0);
    // One summary line is left: the prompt and the chosen label.
    EXPECT_NE(s->plain_output().find("Workspace  (search by name or id) \xC2\xB7 Beta  (ws_2)\n"), std::string::npos)
        << s->plain_output();
    // Establishes that colour is on by default; without this the NO_COLOR check below would prove
    // nothing.
    EXPECT_TRUE(has_colour_codes(s->output()));
    // Without colour when the operator asks for none.
    PtyOptions no_color;
    no_color.env["NO_COLOR"] = "1";
    auto plain = start({"fuzzy", "Pick one", "0", "a"}, no_color);
    ASSERT_TRUE(plain->wait_for("Pick one"));
    plain->send("\r");
    // The exit is awaited before the output is searched, so the closing summary line is included
    // in the check.
    EXPECT_EQ(plain->wait_exit(), 0);
    EXPECT_FALSE(has_colour_codes(plain->output()));
}

// ---------------------------------------------------------------- workspace picker

namespace {

// Three shapes of item: one with id and name, one with only workspace_id, whose label falls back
// to the id, and one whose workspace_id is a number. The last is dropped even though its id is a
// usable string.
const char* kWorkspaces =
    R"({"items":[{"id":"ws_1","name":"Acme"},{"workspace_id":"ws_2"},{"workspace_id":7,"id":"ws_bad"}]})";

}  // namespace

TEST_F(Prompts, WorkspacePickerListsPicksAndAnnounces) {
    platform_sim::Server sim;
    sim.script("GET", "/v1/workspaces/list", platform_sim::json_answer(200, kWorkspaces));
    // The profile name is given so that it can be checked in brackets at the end of the
    // announcement.
    auto s = start({"workspace", "base=" + sim.base_url(), "token=tok-1", "profile=work"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)"));
    ASSERT_TRUE(s->wait_for("Acme  (ws_1)"));
    ASSERT_TRUE(s->wait_for("ws_2  (ws_2)"));
    // One step down reaches the second item, the one without a name, so both result and
    // announcement must use its id.
    s->send("\x1b[B\r");
    ASSERT_TRUE(s->wait_for("result=[ws_2]"));
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_NE(s->plain_output().find("Workspace set to: ws_2  (ws_2) (work)\n"), std::string::npos)
        << s->plain_output();
    // Searched over the whole session, so the malformed item may not appear in the list either.
    EXPECT_EQ(s->plain_output().find("ws_bad"), std::string::npos);

    auto requests = sim.requests();
    // A single request is expected: picking and announcing work from the list already fetched.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
}

TEST_F(Prompts, WorkspacePickerAnnouncesThePlatformsNameCleaned) {
    platform_sim::Server sim;
    // The JSON escapes put a bell, the control character U+009B and a carriage return into the
    // name. U+009B can open a terminal sequence just as Escape and "[" do, so printing it raw
    // could disturb the screen. "Acme" must be what remains.
    sim.script("GET", "/v1/workspaces/list",
               platform_sim::json_answer(200, R"({"items":[{"id":"ws_1","name":"Ac\u0007me\u009b\r"}]})"));
    auto s = start({"workspace", "base=" + sim.base_url(), "token=tok-1", "profile=work"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)"));
    // Waits for the id alone, so that a name drawn wrongly fails at the announcement check, which
    // prints the output.
    ASSERT_TRUE(s->wait_for("(ws_1)"));
    s->send("\r");
    ASSERT_TRUE(s->wait_for("result=[ws_1]"));
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_NE(s->plain_output().find("Workspace set to: Acme  (ws_1) (work)\n"), std::string::npos)
        << s->plain_output();
}

// Cancelling, refused requests and lists with nothing usable must all end alike: the same message
// and exit code 1.
TEST_F(Prompts, WorkspacePickerWithNothingToPick) {
    struct Row {
        std::string name;
        platform_sim::Answer answer;
        std::string keys;  // sent once the picker shows, if it does
    };
    const std::vector<Row> rows = {
        {"cancelled", platform_sim::json_answer(200, kWorkspaces), "\x1b"},
        {"forbidden", platform_sim::error_answer(403, "forbidden", "no"), ""},
        {"unauthorized", platform_sim::error_answer(401, "unauthorized", "no"), ""},
        {"empty", platform_sim::json_answer(200, R"({"items":[]})"), ""},
        {"no usable item", platform_sim::json_answer(200, R"({"items":[{"name":"x"}]})"), ""},
        {"no items array", platform_sim::json_answer(200, R"({"workspaces":[{"id":"ws_1"}]})"), ""},
    };
    for (const auto& row : rows) {
        platform_sim::Server sim;
        sim.script("GET", "/v1/workspaces/list", row.answer);
        auto s = start({"workspace", "base=" + sim.base_url(), "token=tok"});
        // Just the cancelled row has keys. In the others no picker is due, so waiting for one
        // would run into a time-out.
        if (!row.keys.empty()) {
            ASSERT_TRUE(s->wait_for("Acme  (ws_1)")) << row.name;
            s->send(row.keys);
        }
        EXPECT_TRUE(s->wait_for("error: no workspace selected\n")) << row.name << "\n" << s->plain_output();
        EXPECT_EQ(s->wait_exit(), 1) << row.name;
        EXPECT_EQ(s->plain_output().find("status"), std::string::npos) << row.name;  // the request's error stays hidden
    }
}

// ---------------------------------------------------------------- app picker

TEST_F(Prompts, AppPickerRequestsTheListAndPicks) {
    platform_sim::Server sim;
    // The second app has no name and uses the app_id and app_code fields, so its label is built
    // from the id: "app_2 (APP-2)".
    sim.script("POST", "/v1/apps/list",
               platform_sim::json_answer(
                   200, R"({"items":[{"id":"app_1","name":"Shop","code":"APP-1"},{"app_id":"app_2","app_code":"APP-2"}]})"));
    auto s = start({"app", "base=" + sim.base_url(), "token=tok-2", "workspace= ws_1 ", "prompt=App ID  (the app):"});
    ASSERT_TRUE(s->wait_for("App  (search by name or code)"));
    ASSERT_TRUE(s->wait_for("Shop (APP-1)"));
    ASSERT_TRUE(s->wait_for("app_2 (APP-2)"));
    // Typed in lower case against the code APP-2, so the search has to ignore case and cover the
    // code as well as the name.
    s->send("app-2\r");
    ASSERT_TRUE(s->wait_for("result=[app_2]"));
    EXPECT_EQ(s->wait_exit(), 0);

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/apps/list");
    // The workspace goes out exactly as given, blanks included. The comparison is on the raw text,
    // so key order and spacing matter too.
    EXPECT_EQ(requests[0].body, R"({"limit":500,"offset":0,"workspace_id":" ws_1 "})");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-2");
}

// Unlike the workspace picker, a missing choice here is no error: the operator is asked to type
// the id, and that answer decides the result.
TEST_F(Prompts, AppPickerFallsBackToTheTextPrompt) {
    struct Row {
        std::string name;
        std::optional<platform_sim::Answer> answer;  // none: no workspace given, so no request
        std::string picker_keys;
    };
    const std::vector<Row> rows = {
        {"failed list", platform_sim::error_answer(403, "forbidden", "no"), ""},
        {"empty list", platform_sim::json_answer(200, R"({"items":[]})"), ""},
        {"no items array", platform_sim::json_answer(200, R"({"apps":[]})"), ""},
        {"cancelled", platform_sim::json_answer(200, R"({"items":[{"id":"app_1"}]})"), "\x1b"},
        {"no workspace", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        platform_sim::Server sim;
        std::vector<std::string> args = {"app", "base=" + sim.base_url(), "token=tok", "prompt=App ID  (the app):",
                                         "missing=app id is required; provide --app-id"};
        // Leaving out the workspace argument is what makes the last row skip the request; the
        // address and token are still passed.
        if (row.answer) {
            sim.script("POST", "/v1/apps/list", *row.answer);
            args.push_back("workspace=ws_1");
        }
        auto s = start(args);
        if (!row.picker_keys.empty()) {
            ASSERT_TRUE(s->wait_for("App  (search by name or code)")) << row.name;
            s->send(row.picker_keys);
        }
        ASSERT_TRUE(s->wait_for("App ID  (the app):")) << row.name << "\n" << s->plain_output();
        // The typed id is trimmed, so " typed_app " comes back without its blanks.
        s->send(" typed_app \r");
        EXPECT_TRUE(s->wait_for("result=[typed_app]")) << row.name;
        EXPECT_EQ(s->wait_exit(), 0) << row.name;
        // At most one request per row, so a failed or empty list is not fetched again before the
        // text prompt.
        EXPECT_EQ(sim.requests().size(), row.answer ? 1u : 0u) << row.name;
    }
}

TEST_F(Prompts, AppPickerNeedsClientTokenAndWorkspace) {
    // Each row leaves one of the three out: no list request, straight to typing.
    for (const char* left_out : {"base", "token", "workspace"}) {
        platform_sim::Server sim;
        // A usable list is on offer in each round, so if a request were made the picker would open
        // and the checks below would notice.
        sim.script("POST", "/v1/apps/list", platform_sim::json_answer(200, R"({"items":[{"id":"app_1"}]})"));
        std::vector<std::string> args = {"app", "prompt=App ID  (the app):"};
        const std::vector<std::string> all = {"base=" + sim.base_url(), "token=tok", "workspace=ws_1"};
        // An argument is dropped when it begins with the name left out: for "token", "token=tok"
        // goes and the other two stay.
        for (const auto& kv : all)
            if (kv.rfind(left_out, 0) != 0) args.push_back(kv);
        auto s = start(args);
        ASSERT_TRUE(s->wait_for("App ID  (the app):")) << left_out << "\n" << s->plain_output();
        s->send("typed_app\r");
        EXPECT_TRUE(s->wait_for("result=[typed_app]")) << left_out;
        EXPECT_EQ(s->wait_exit(), 0) << left_out;
        EXPECT_TRUE(sim.requests().empty()) << left_out;
        // The request log shows that nothing was fetched; this shows that no picker heading was
        // drawn either.
        EXPECT_EQ(s->plain_output().find("search by name or code"), std::string::npos) << left_out;
    }
}
