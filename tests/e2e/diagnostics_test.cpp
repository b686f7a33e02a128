// `checks` and `doctor` through the real binary against the stand-in: the
// verdicts and findings they print, the requests they send (at the root,
// never with a token) and how they take a platform that fails or is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "ports.hpp"
#include "run.hpp"
#include "sent_request.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;
namespace fs = std::filesystem;

namespace {

// Stops just before the command the message goes on to name, so ChecksWithoutAListener compares it
// as a prefix of stderr and not as the whole text.
const std::string kLocalGatewayHint =
    "error: dependency unavailable: failed to connect to local gateway; verify API base URL and run ";
// The whole of stderr, final newline included, for `error_answer(503, "down", "maintenance")`. The
// code and the message in it come from that call, so a row that scripts other words needs its own
// text.
const std::string kUnavailable =
    "error: dependency unavailable: gateway or upstream service is currently unavailable (status 503, service "
    "unknown, code down): maintenance\n";

// Takes raw JSON, not a plain string: the caller brings the quotes. `"\"starting\""` gives
// `{"status":"starting"}`, while `"1"` gives a number, which is how the rows send a status of the
// wrong type.
Answer status_answer(const std::string& status_json) { return json_answer(200, "{\"status\":" + status_json + "}"); }

// A body that is not JSON, labelled as plain text. The status code is left at the default of
// `Answer`.
Answer text_answer(const std::string& text) {
    Answer a;
    a.body = text;
    a.content_type = "text/plain";
    return a;
}

// GoogleTest builds a new fixture for each TEST_F, so tests share no server, home or folder. The
// rows inside one test do share them, which is why the loops clear the recorded requests and check
// that no scripted answer is left over.
class Diagnostics : public testing::Test {
protected:
    // Starts from a profile without a token; a test that needs another configuration writes its
    // own before it runs the binary.
    void SetUp() override { write_profile(""); }

    // The default profile pointing at the stand-in; `extra` adds lines.
    void write_profile(const std::string& extra) {
        // `extra` lands right under `api_base_url`, so its lines belong to `[profiles.default]`
        // until it opens a table of its own, as the `ops` case does. It has to bring its own line
        // ends.
        sandbox.write_cli_toml("[profiles.default]\napi_base_url = \"" + sim.base_url() + "\"\n" + extra);
    }

    // Without a folder from the caller the binary starts in the empty `workdir`, so an olvy.toml
    // near the place the tests were launched from cannot change `workspace_context` or
    // `app_context`. A `cwd` that is already set is kept.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
        if (!options.cwd) options.cwd = workdir.path();
        return sandbox.run(args, std::move(options));
    }

    // Every request: a GET at the root, in this order, without a token.
    void expect_sent(const std::vector<std::string>& paths, const std::string& label) {
        std::vector<SentRequest> gets;
        for (const auto& path : paths) gets.push_back({"GET", path, ""});
        // The qualification is needed: inside the class the bare name finds this member, which
        // hides the free function. The empty optional stands for a header that must be absent, not
        // for one with an empty value.
        testsupport::expect_sent(sim, gets, label, {{"authorization", std::nullopt}});
    }

    void script(const std::vector<Answer>& health, const std::vector<Answer>& ready) {
        for (const auto& a : health) sim.script("GET", "/healthz", a);
        for (const auto& a : ready) sim.script("GET", "/readyz", a);
    }

    platform_sim::Server sim;
    Sandbox sandbox;
    TempDir workdir;
};

// The defaults describe a quiet success that asks each probe once, so a row names just what
// differs. The rows use designated initializers, which must follow the order of the fields here;
// moving a field breaks the rows that set it.
struct Row {
    std::string name;
    std::vector<std::string> args;
    std::vector<Answer> health = {};  // queued answers; the stand-in's own after them
    std::vector<Answer> ready = {};
    std::string out = "";
    std::string err = "";
    int exit_code = 0;
    std::vector<std::string> sent = {"/healthz", "/readyz"};
};

}  // namespace

// ---------------------------------------------------------------- checks

TEST_F(Diagnostics, ChecksVerdicts) {
    const std::string token = sim.issue_access_token();
    // A probe passes on exactly `ok` for healthz and `ready` for readyz; other text is reported as
    // `name:status`, and a missing or non-string status becomes `unknown`. A degraded verdict
    // still exits 0. An HTTP error is different: it ends the run with nothing on stdout and its
    // own exit code, here 14 for 503, 12 for 404 and 11 for 403.
    const std::vector<Row> rows = {
        {.name = "healthy, the stand-in's own answers",
         .args = {"checks"},
         .out = "overall_status: ok\nhealthz: ok\nreadyz: ready\n"},
        {.name = "healthy as one JSON line",
         .args = {"checks", "--output", "jsonl"},
         .out = R"({"checks":[{"name":"healthz","status":"ok"},{"name":"readyz","status":"ready"}],)"
                R"("failing_checks":[],"overall_status":"ok"})"
                "\n"},
        {.name = "not ready yet",
         .args = {"--output", "jsonl", "checks"},
         .ready = {status_answer("\"starting\"")},
         .out = R"({"checks":[{"name":"healthz","status":"ok"},{"name":"readyz","status":"starting"}],)"
                R"("failing_checks":["readyz:starting"],"overall_status":"degraded"})"
                "\n"},
        {.name = "not ready yet, as a table",
         .args = {"checks"},
         .ready = {status_answer("\"starting\"")},
         .out = "overall_status: degraded\nhealthz: ok\nreadyz: starting\n"},
        {.name = "both failing, healthz first; letter case and spaces count",
         .args = {"checks", "--output", "json"},
         .health = {status_answer("\"OK\"")},
         .ready = {status_answer("\" ready\"")},
         .out = "{\n  \"checks\": [\n    {\n      \"name\": \"healthz\",\n      \"status\": \"OK\"\n    },\n    {\n"
                "      \"name\": \"readyz\",\n      \"status\": \" ready\"\n    }\n  ],\n  \"failing_checks\": [\n"
                "    \"healthz:OK\",\n    \"readyz: ready\"\n  ],\n  \"overall_status\": \"degraded\"\n}\n"},
        {.name = "a bare ok is not JSON",
         .args = {"--output", "jsonl", "checks"},
         .health = {text_answer("ok")},
         .out = R"({"checks":[{"name":"healthz","status":"unknown"},{"name":"readyz","status":"ready"}],)"
                R"("failing_checks":["healthz:unknown"],"overall_status":"degraded"})"
                "\n"},
        {.name = "no status, a number",
         .args = {"--output", "jsonl", "checks"},
         .health = {json_answer(200, R"({"state":"ok"})")},
         .ready = {status_answer("1")},
         .out = R"({"checks":[{"name":"healthz","status":"unknown"},{"name":"readyz","status":"unknown"}],)"
                R"("failing_checks":["healthz:unknown","readyz:unknown"],"overall_status":"degraded"})"
                "\n"},
        // The platform's text is cleaned for the terminal, not in JSON.
        {.name = "escapes in a status, table",
         .args = {"checks"},
         .ready = {status_answer(R"("warm\u001b[2Jing\u0007")")},
         .out = "overall_status: degraded\nhealthz: ok\nreadyz: warming\n"},
        {.name = "escapes in a status, JSON",
         .args = {"--output", "jsonl", "checks"},
         .ready = {status_answer(R"("warm\u001b[2Jing")")},
         .out = R"({"checks":[{"name":"healthz","status":"ok"},{"name":"readyz","status":"warm\u001b[2Jing"}],)"
                R"("failing_checks":["readyz:warm\u001b[2Jing"],"overall_status":"degraded"})"
                "\n"},
        {.name = "healthz down on every attempt: readyz never asked",
         .args = {"--retries", "1", "checks"},
         .health = {error_answer(503, "down", "maintenance"), error_answer(503, "down", "maintenance")},
         .err = kUnavailable,
         .exit_code = 14,
         .sent = {"/healthz", "/healthz"}},
        {.name = "healthz down once, then well",
         .args = {"--retries", "1", "checks"},
         .health = {error_answer(503, "down", "maintenance")},
         .out = "overall_status: ok\nhealthz: ok\nreadyz: ready\n",
         .sent = {"/healthz", "/healthz", "/readyz"}},
        {.name = "readyz missing",
         .args = {"--retries", "0", "checks"},
         .ready = {error_answer(404, "missing", "no")},
         .err = "error: not found: verify identifier and active profile context (status 404, service unknown, code "
                "missing): no\n",
         .exit_code = 12},
        {.name = "a refusal gets no permission hint",
         .args = {"--retries", "0", "checks"},
         .health = {error_answer(403, "forbidden", "no")},
         .err = "error: forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC "
                "permissions (status 403, service unknown, code forbidden): no\n",
         .exit_code = 11,
         .sent = {"/healthz"}},
    };
    // A stored token is never sent; none is needed either.
    for (const std::string& stored : {std::string(), "access_token = \"" + token + "\"\n"}) {
        // The empty string comes first, so all rows run once without a token and then again with
        // one, against the same expected output and requests.
        write_profile(stored);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name + (stored.empty() ? " (no token)" : " (token stored)"));
            // The server outlives the row, and `expect_sent` is meant to see this row's requests
            // alone.
            sim.clear_requests();
            script(row.health, row.ready);
            RunResult r = run(row.args);
            EXPECT_EQ(r.out, row.out) << describe(row.args);
            EXPECT_EQ(r.err, row.err) << describe(row.args);
            EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.args);
            // The list also pins the number of attempts: `--retries 1` with two 503 answers must
            // show `/healthz` twice and no `/readyz`.
            expect_sent(row.sent, describe(row.args));
            // An assertion that ends the test, because a leftover answer would be served to the
            // next row and make that one fail for a reason not its own.
            ASSERT_EQ(sim.pending_scripts(), 0u) << "an answer was not asked for";
        }
    }
}

TEST_F(Diagnostics, ChecksWithoutAListener) {
    sandbox.write_cli_toml("[profiles.default]\napi_base_url = \"http://127.0.0.1:" +
                           std::to_string(closed_port()) + "\"\n");
    RunResult r = run({"--retries", "0", "checks"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(kLocalGatewayHint, 0), 0u) << r.err;
    // The first newline must be the last character. An empty text would pass this too, since
    // `size() - 1` wraps round to `npos`; the prefix check above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one error line only";
    // A connection that cannot be made exits 1, unlike the 14 for a gateway that answers 503.
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(Diagnostics, ChecksNeedAProfile) {
    // The default profile is present and usable, so the failure shows that a missing active
    // profile is not replaced by it.
    sandbox.write_cli_toml("active_profile = \"gone\"\n\n[profiles.default]\napi_base_url = \"" + sim.base_url() +
                           "\"\n");
    RunResult r = run({"checks"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("profile `gone` not found"), std::string::npos) << r.err;
    // The profile is settled before any probe goes out.
    EXPECT_TRUE(sim.requests().empty());
}

// ---------------------------------------------------------------- doctor

TEST_F(Diagnostics, DoctorReportsTheGateway) {
    write_profile("access_token = \"stored\"\n");
    // Unlike checks, doctor turns an HTTP error, a body that is not JSON and a missing or
    // non-string status alike into `unreachable`, and goes on to the next probe. A string passes
    // through unjudged, so `" READY "` keeps its case and spaces.
    const std::vector<Row> rows = {
        {.name = "healthy",
         .args = {"doctor"},
         .out = "profile: default\ntoken_present: true\ngateway_health: ok\ngateway_ready: ready\n"},
        {.name = "healthy, the whole document",
         .args = {"doctor", "--output", "json"},
         .out = "{\n  \"app_context\": null,\n  \"gateway_health\": \"ok\",\n  \"gateway_ready\": \"ready\",\n"
                "  \"profile\": \"default\",\n  \"token_present\": true,\n  \"workspace_context\": null\n}\n"},
        {.name = "healthz down after the retries, readyz still asked and not judged",
         .args = {"--retries", "1", "doctor"},
         .health = {error_answer(503, "down", "maintenance"), error_answer(503, "down", "maintenance")},
         .ready = {status_answer("\"starting\"")},
         .out = "profile: default\ntoken_present: true\ngateway_health: unreachable\ngateway_ready: starting\n",
         .sent = {"/healthz", "/healthz", "/readyz"}},
        {.name = "not JSON, no status, a number",
         .args = {"--output", "jsonl", "doctor"},
         .health = {text_answer("ok")},
         .ready = {status_answer("200")},
         .out = R"({"app_context":null,"gateway_health":"unreachable","gateway_ready":"unreachable",)"
                R"("profile":"default","token_present":true,"workspace_context":null})"
                "\n"},
        {.name = "a status object is not a status",
         .args = {"--output", "jsonl", "doctor"},
         .health = {json_answer(200, R"({"state":"ok"})")},
         .ready = {status_answer(R"(" READY ")")},
         .out = R"({"app_context":null,"gateway_health":"unreachable","gateway_ready":" READY ",)"
                R"("profile":"default","token_present":true,"workspace_context":null})"
                "\n"},
    };
    // The same steps as for checks, but stderr must stay empty and the exit code 0 in each row: a
    // gateway that is down is a finding of doctor, not a failure of it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim.clear_requests();
        script(row.health, row.ready);
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, row.out) << describe(row.args);
        EXPECT_EQ(r.err, "") << describe(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args);
        expect_sent(row.sent, describe(row.args));
        ASSERT_EQ(sim.pending_scripts(), 0u) << "an answer was not asked for";
    }
}

TEST_F(Diagnostics, DoctorWithoutAListenerIsQuickAtNoRetries) {
    // Kept in a variable because the URLs in the trace are compared with it at the end.
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    sandbox.write_cli_toml("[profiles.default]\napi_base_url = \"" + base + "\"\n");
    // Quick means one attempt per probe and no back-off: the trace counts them.
    const std::filesystem::path trace = sandbox.home() / "trace.jsonl";
    // The trace goes to a file, so stdout still holds nothing but the one JSON line compared
    // below.
    RunResult r = run({"--retries", "0", "--trace-dump-file", trace.string(), "--output", "jsonl", "doctor"});
    EXPECT_EQ(r.out,
              R"({"app_context":null,"gateway_health":"unreachable","gateway_ready":"unreachable",)"
              R"("profile":"default","token_present":false,"workspace_context":null})"
              "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> attempts;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        const cli::JsonValue record = cli::JsonValue::parse(line);
        // Attempts count from 1, so a retry would show here as a 2 and again below as an extra
        // URL.
        EXPECT_EQ(record["attempt"], 1) << line;
        EXPECT_EQ(record["outcome"], "error") << line;
        attempts.push_back(record["url"].get<std::string>());
    }
    // Exactly one attempt per probe, healthz first; the failed healthz did not keep readyz from
    // being tried.
    EXPECT_EQ(attempts, (std::vector<std::string>{base + "/healthz", base + "/readyz"}));
}

TEST_F(Diagnostics, DoctorContextAndToken) {
    // `out` is written without its final newline, which the comparison adds. An empty `project`
    // means that no olvy.toml is written at all, which is not the same as an empty one.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string profile_lines;
        std::optional<std::string> project = std::nullopt;  // olvy.toml one folder up
        std::map<std::string, std::string> env = {};
        std::string out;
    };
    // The part that stays the same in the JSON cases. It sits between `app_context` and `profile`
    // because the keys come out in alphabetical order.
    const std::string tail = R"("gateway_health":"ok","gateway_ready":"ready",)";
    // An option is taken as typed: `" w1 "` keeps its spaces and an empty `--app` gives `""`, not
    // null, even with an app in the project file. Values from the project file are trimmed.
    // `token_present` looks at the stored token of the chosen profile, so `OLVY_ACCESS_TOKEN`
    // leaves it false and a blank one does not count.
    const std::vector<Case> cases = {
        {.name = "untrimmed options win over the project file",
         .args = {"--workspace", " w1 ", "--app", "", "--output", "jsonl", "doctor"},
         .profile_lines = "access_token = \"t\"\n",
         .project = "workspace = \"ws_p\"\napp = \"app_p\"\n",
         .out = R"({"app_context":"",)" + tail + R"("profile":"default","token_present":true,"workspace_context":" w1 "})"},
        {.name = "the project file, trimmed; never the profile's workspace",
         .args = {"--output", "jsonl", "doctor"},
         .profile_lines = "workspace = \"ws_profile\"\n",
         .project = "workspace = \" ws_p \"\napp = \"app_p\"\n",
         .out = R"({"app_context":"app_p",)" + tail +
                R"("profile":"default","token_present":false,"workspace_context":"ws_p"})"},
        {.name = "a blank stored token is no token",
         .args = {"--output", "jsonl", "doctor"},
         .profile_lines = "access_token = \" \\t \"\nworkspace = \"ws_profile\"\n",
         .out = R"({"app_context":null,)" + tail + R"("profile":"default","token_present":false,"workspace_context":null})"},
        {.name = "an empty stored token is no token",
         .args = {"--output", "jsonl", "doctor"},
         .profile_lines = "access_token = \"\"\n",
         .out = R"({"app_context":null,)" + tail + R"("profile":"default","token_present":false,"workspace_context":null})"},
        {.name = "a token in the environment only",
         .args = {"--output", "jsonl", "doctor"},
         .profile_lines = "",
         .env = {{"OLVY_ACCESS_TOKEN", "from-env"}},
         .out = R"({"app_context":null,)" + tail + R"("profile":"default","token_present":false,"workspace_context":null})"},
        {.name = "another profile, as a table",
         .args = {"--profile", "ops", "doctor"},
         .profile_lines = "\n[profiles.ops]\napi_base_url = \"" + sim.base_url() + "\"\naccess_token = \"t\"\n",
         .out = "profile: ops\ntoken_present: true\ngateway_health: ok\ngateway_ready: ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clear_requests();
        write_profile(c.profile_lines);
        // A new folder for each case, so that an olvy.toml from an earlier one cannot be found by
        // a case without a project file.
        TempDir dir;
        if (c.project) write_file(dir.path() / "olvy.toml", *c.project);
        fs::create_directories(dir.path() / "src");
        RunOptions options;
        // Starting below the project file makes the binary search upwards for it. Setting `cwd`
        // also keeps `run` from falling back to `workdir`.
        options.cwd = dir.path() / "src";
        options.env = c.env;
        RunResult r = run(c.args, options);
        EXPECT_EQ(r.out, c.out + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        // Neither a stored token nor one in the environment may reach the requests, whichever
        // profile is used.
        expect_sent({"/healthz", "/readyz"}, c.name);
    }
}
