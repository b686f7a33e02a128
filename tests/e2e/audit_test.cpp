// The audit query through the real binary against the stand-in platform:
// the query body for each way of filtering, the table, CSV and JSON outputs,
// the refusal hint and re-authentication.
#include <gtest/gtest.h>

#include "platform_sim/sim.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

constexpr const char* kPath = "/v1/audit/events/query";

class Audit : public SignedIn {
protected:
    // Puts "audit" in front, so callers pass just the options that follow it and run({}) is the
    // bare command. It hides the base overloads: a test that needs RunOptions, or an option ahead
    // of "audit", has to call SignedIn::run or sandbox.run with the full argument list.
    RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), "audit");
        return SignedIn::run(args);
    }

    // Returns the recorded bodies in order and fails the test if a request was not a POST to
    // kPath, so comparing the result also rules out stray calls. The checks are EXPECT because
    // gtest's ASSERT macros need a function returning void.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : sim.requests()) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path(), kPath);
            out.push_back(r.body);
        }
        return out;
    }
};

// The arguments are raw JSON text, so a string value must bring its own quotes and null is passed
// bare. The result is compared character by character, so the keys stay in alphabetical order;
// that is why rest, holding "from" and "limit", sits between "action" and "method".
std::string body(const std::string& action, const std::string& method, const std::string& route,
                 const std::string& rest = R"("from":null,"limit":null)") {
    return R"({"action":)" + action + "," + rest + R"(,"method":)" + method +
           R"(,"offset":null,"outcome":null,"principal_id":null,"route_prefix":)" + route + R"(,"to":null})";
}

}  // namespace

TEST_F(Audit, FiltersResolveIntoTheBody) {
    struct Case {
        std::vector<std::string> argv;
        std::string body;
    };
    // A known action name matches regardless of case and outer spaces, and becomes a method and
    // route while "action" turns null. Inner spacing counts: " list  roles " has two spaces,
    // matches nothing and is sent untouched. An explicit --method or --route-prefix beats the
    // value taken from the action; the method is trimmed but keeps its case, so " get " gives
    // "get". A blank route prefix becomes null, whereas a blank action is sent as typed. A leading
    // slash does not settle the prefix: "/apps" gains "/v1" but "/vault" stays.
    const std::vector<Case> cases = {
        {{}, body("null", "null", "null")},
        {{"--action", "  Read Audit Events "}, body("null", R"("POST")", R"("/v1/audit/events/query")")},
        {{"--action", "list workspaces"}, body("null", R"("GET")", R"("/v1/workspaces/list")")},
        {{"--action", "read audit events", "--method", " get "}, body("null", R"("get")", R"("/v1/audit/events/query")")},
        {{"--action", "read audit events", "--route-prefix", "/apps"}, body("null", R"("POST")", R"("/v1/apps")")},
        {{"--action", "deploy.start"}, body(R"("deploy.start")", "null", "null")},
        {{"--action", " list  roles "}, body(R"(" list  roles ")", "null", "null")},
        {{"--action", "  "}, body(R"("  ")", "null", "null")},
        {{"--route-prefix", "   "}, body("null", "null", "null")},
        {{"--route-prefix", "vault"}, body("null", "null", R"("/v1/vault")")},
        {{"--route-prefix", "/vault"}, body("null", "null", R"("/vault")")},
        {{"--route-prefix", " /roles/list "}, body("null", "null", R"("/v1/roles/list")")},
        {{"--limit=-5", "--from", " x "}, body("null", "null", "null", R"("from":" x ","limit":-5)")},
        {{"--principal-id", " u1", "--outcome", "deny", "--offset", "7", "--to", "t"},
         R"({"action":null,"from":null,"limit":null,"method":null,"offset":7,"outcome":"deny","principal_id":" u1","route_prefix":null,"to":"t"})"},
    };
    for (const auto& c : cases) {
        // Without this, bodies() would also return the requests of earlier cases and the
        // one-element comparison would fail.
        sim.clear_requests();
        sim.script("POST", kPath, json_answer(200, R"({"items":[]})"));
        RunResult r = run(c.argv);
        // The bars make leading, trailing and blank arguments visible in a failure message.
        std::string shown;
        for (const auto& a : c.argv) shown += a + "|";
        EXPECT_EQ(r.exit_code, 0) << shown << r.err;
        EXPECT_EQ(bodies(), std::vector<std::string>{c.body}) << shown;
        EXPECT_EQ(r.out, "no audit events found\nevents_count: 0\n") << shown;
    }

    // A non-integer limit is refused before anything is sent.
    sim.clear_requests();
    RunResult bad = run({"--limit", "ten"});
    // Bad usage exits with 2, distinct from the 1 used when the platform refuses the query.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Audit, TableShowsEveryColumnRule) {
    // Each row exercises a fallback: a blank "occurred_at" gives way to "timestamp", "status"
    // stands in for "outcome", "path" for "route", and "user_id" or "actor_id" for "principal_id".
    // The bare 5 is not an object, yet it still gets a row and is counted. The separate "events"
    // array is ignored because "items" is an array.
    const std::string events = R"({"items":[
      {"occurred_at":"2024-03-05T14:07:09.123+02:00","outcome":"allow","method":"post","route":"/v1/secrets","principal_id":"usr_demo"},
      {"created_at":"2024-03-05 14:07:09","outcome":"a-very-long-outcome-x","route":"/v1/teams/members/list","user_id":"0123456789012345678901234567890123456789"},
      {"occurred_at":"  ","timestamp":"t1","status":"deny","method":"GET","route":"/v1/secrets/rotate","actor_id":"ünïcödé-actor"},
      {"method":"OPTIONS","path":"/v1/secrets/app-1","action":"gateway.request","principal_id":"012345678901234567890123456789012345"},
      {"route":"/v1/nothing","action":"deploy.started\u001b[1m\tx"},
      {"event_type":"an action text that is much longer than forty-two characters"},
      5
    ],"events":[{"x":1}]})";
    sim.script("POST", kPath, json_answer(200, events));
    RunResult r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Column widths are 16, 8, 42 and 36 with two spaces between them, 102 + 6 = 108, the length
    // of the rule. Longer text is cut to one character less than the width plus an ellipsis, so 40
    // digits become 35 and "…", while exactly 36 fit whole. The ISO time keeps its own clock
    // reading despite the +02:00 offset; the one with a space instead of "T" is not reformatted,
    // just cut. In the action cell the escape sequence vanishes and the tab becomes U+FFFD.
    const std::string expected =
        "when              outcome   action                                      actor\n" +
        std::string(108, '-') + "\n" +
        "05/03/2024 14:07  allow     Upsert secret                               usr_demo\n"
        "2024-03-05 14:0…  a-very-…  List team members                           "
        "01234567890123456789012345678901234…\n"
        "t1                deny      List secrets                                ünïcödé-actor\n"
        "-                 -         Run operation                               012345678901234567890123456789012345\n"
        "-                 -         deploy.started\xEF\xBF\xBDx                            -\n"
        "-                 -         an action text that is much longer than f…  -\n"
        "-                 -         Run operation                               -\n"
        "events_count: 7\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(Audit, CsvAndJsonModes) {
    const std::string response =
        R"({"items":[{"event_id":1,"workspace_id":"ws \"a\"","principal_id":"u1","event_type":"e","method":"GET","route":"/v1/me","outcome":"allow","occurred_at":"line\nbreak","path":"kept"}]})";
    sim.script("POST", kPath, json_answer(200, response));
    // --csv wins over --output json. The numeric event_id comes out as an empty cell because it is
    // not a string, inner quotes are doubled, and "path" is dropped as it has no column.
    RunResult csv = run({"--csv", "--output", "json"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(csv.out,
              "event_id,workspace_id,principal_id,event_type,method,route,outcome,occurred_at\n"
              "\"\",\"ws \"\"a\"\"\",\"u1\",\"e\",\"GET\",\"/v1/me\",\"allow\",\"line\nbreak\"\n");

    // With "items" null the count comes from "events", giving 2, and the response is still printed
    // whole with its keys sorted.
    sim.script("POST", kPath, json_answer(200, R"({"items":null,"events":[{"a":1},{"b":2}],"path":"p"})"));
    RunResult json = run({"--output", "json"});
    EXPECT_EQ(json.out, "{\n  \"events_count\": 2,\n  \"response\": {\n    \"events\": [\n      {\n        \"a\": 1\n"
                        "      },\n      {\n        \"b\": 2\n      }\n    ],\n    \"items\": null,\n"
                        "    \"path\": \"p\"\n  }\n}\n");

    // A response that is not an object counts as zero events but is passed through unchanged. The
    // global option precedes "audit" here, so the fixture's run() cannot be used.
    sim.script("POST", kPath, json_answer(200, R"([1,2])"));
    RunOptions in_workdir;
    in_workdir.cwd = workdir.path();
    RunResult jsonl = sandbox.run({"--output", "jsonl", "audit"}, in_workdir);
    EXPECT_EQ(jsonl.out, "{\"events_count\":0,\"response\":[1,2]}\n");

    sim.script("POST", kPath, json_answer(200, R"({"items":[]})"));
    EXPECT_EQ(run({"--csv"}).out, "event_id,workspace_id,principal_id,event_type,method,route,outcome,occurred_at\n");
}

// A platform's cell neither runs as a formula where the file is opened nor
// reaches a terminal as escapes, line breaks or reordering controls.
TEST_F(Audit, CsvCellsAreSafeToOpenAndToShow) {
    // The raw strings need the j delimiter because the formula contains )" which would end a plain
    // R"( literal early.
    const std::string response =
        R"j({"items":[{"event_id":"=HYPERLINK(\"http://x.example\",\"y\")","workspace_id":"ws\u001b]0;owned\u0007",)j"
        R"j("principal_id":"a\nb","event_type":"\u202eevil\u2069","method":"+1","route":"-2","outcome":"@x",)j"
        R"j("occurred_at":"\r\u0008z"}]})j";
    const std::string head = "event_id,workspace_id,principal_id,event_type,method,route,outcome,occurred_at\n";
    // A cell starting with =, +, -, @ or a carriage return gets a leading apostrophe. Control
    // characters elsewhere are kept, since a pipe or file should receive the data as it came.
    const std::string as_received = head +
                                    "\"'=HYPERLINK(\"\"http://x.example\"\",\"\"y\"\")\",\"ws\x1b]0;owned\x07\",\"a\nb\","
                                    "\"\u202e" "evil\u2069\",\"'+1\",\"'-2\",\"'@x\",\"'\r\bz\"\n";

    sim.script("POST", kPath, json_answer(200, response));
    RunResult piped = run({"--csv"});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, as_received);

    sim.script("POST", kPath, json_answer(200, response));
    RunOptions to_file;
    to_file.stdout_file = sandbox.home() / "audit.csv";
    ASSERT_EQ(SignedIn::run({"audit", "--csv"}, to_file).exit_code, 0);
    EXPECT_EQ(read_file(*to_file.stdout_file), as_received);

    sim.script("POST", kPath, json_answer(200, response));
    auto terminal = start({"audit", "--csv"});
    EXPECT_EQ(terminal->wait_exit(), 0) << terminal->output();
    // On a terminal the control characters go, but the printable rest of a sequence stays, hence
    // "ws]0;owned". The last cell is "z" without an apostrophe, so the removal has to come before
    // the formula check. The \r\n endings come from the terminal, which expands each newline.
    EXPECT_EQ(terminal->output(), "event_id,workspace_id,principal_id,event_type,method,route,outcome,occurred_at\r\n"
                                  "\"'=HYPERLINK(\"\"http://x.example\"\",\"\"y\"\")\",\"ws]0;owned\",\"ab\",\"evil\","
                                  "\"'+1\",\"'-2\",\"'@x\",\"z\"\r\n");
}

TEST_F(Audit, RefusalAndReauthentication) {
    sim.script("POST", kPath, error_answer(403, "forbidden", "no"));
    RunResult refused = run({});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("\nrequired permission: logs.read\n"), std::string::npos) << refused.err;
    // A 403 is final: one request, no second attempt.
    EXPECT_EQ(sim.requests().size(), 1u);

    sim.clear_requests();
    sim.script("POST", kPath, error_answer(401, "unauthorized", "expired"));
    sim.script("POST", kPath, json_answer(200, R"({"items":[]})"));
    RunResult again = run({"--csv"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // ASSERT rather than EXPECT, since the next line indexes both entries. The repeated query must
    // carry the same body as the first.
    ASSERT_EQ(bodies().size(), 2u);
    EXPECT_EQ(bodies()[0], bodies()[1]);

    sim.clear_requests();
    sim.script("POST", kPath, error_answer(401, "unauthorized", "expired"));
    sim.script("POST", kPath, error_answer(401, "unauthorized", "expired"));
    RunResult expired = run({});
    // A second 401 in a row ends the run with its own exit code instead of looping, and nothing
    // reaches standard output.
    EXPECT_EQ(expired.exit_code, 10);
    EXPECT_EQ(expired.out, "");
    EXPECT_EQ(sim.requests().size(), 2u);
}

// A long export is written in pieces as it is read: a reader that leaves
// after the first line (`| head -1`) ends the run quietly with success, and a
// full disk is one error line and a failed run, in every mode.
TEST_F(Audit, LongExportToAReaderThatLeavesOrAFullDisk) {
    // 2000 events make every output mode larger than the usual 64 KiB Linux pipe buffer, so the
    // program cannot finish writing before someone reads.
    std::string items;
    for (int i = 0; i < 2000; ++i)
        items += std::string(i > 0 ? "," : "") + R"({"event_id":"evt_)" + std::to_string(i) +
                 R"(","outcome":"allow","method":"POST","route":"/v1/roles/list","occurred_at":"2024-03-05T14:07:09Z"})";
    const std::string answer = R"({"items":[)" + items + "]}";
    const std::vector<std::vector<std::string>> modes = {
        {"audit"}, {"audit", "--csv"}, {"--output", "json", "audit"}, {"--output", "jsonl", "audit"}};
    for (const auto& args : modes) {
        SCOPED_TRACE(describe(args));
        sim.script("POST", kPath, json_answer(200, answer));
        RunOptions in_workdir;
        in_workdir.cwd = workdir.path();
        LiveRun head(sandbox, args, in_workdir);
        // For jsonl the first line is the entire document; in the other modes most of the output
        // is still unread when the pipe closes.
        EXPECT_TRUE(head.read_line(std::chrono::seconds(20)).has_value());
        head.close_output();
        RunResult left = head.wait(std::chrono::seconds(20));
        EXPECT_EQ(left.exit_code, 0);
        EXPECT_EQ(left.err, "");

        // The earlier run used up its answer, so this one needs its own.
        sim.script("POST", kPath, json_answer(200, answer));
        RunOptions full = in_workdir;
        // On Linux every write to /dev/full fails with ENOSPC, error 28, which stands in for a
        // full disk.
        full.stdout_file = "/dev/full";
        RunResult failed = SignedIn::run(args, full);
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_EQ(failed.err, "error: failed to write to standard output: No space left on device (os error 28)\n");
    }
}
