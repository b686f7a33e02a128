// The logs command through the real binary against the stand-in platform:
// the latest deployment's state in each output mode, the streamed runtime
// log with its line rules, the path of the stream, the pickers on a console,
// and what happens when standard output goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "client_error.hpp"
#include "platform_sim/sim.hpp"
#include "sent_request.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using namespace std::chrono_literals;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;
using platform_sim::line_chunk;

namespace {

const std::string kLatestPath = "/v1/apps/releases/latest";
const std::string kStatusPath = "/v1/deploy/status/query";
const std::string kShopStream = "/v1/apps/logs/shop-api/stream";

const std::string kTableHint = "use --tail <N> to stream live container logs";
const std::string kLogsForbidden =
    "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status 403, "
    "service unknown, code forbidden): no\nrequired permission: ";
const std::string kLogsNoApp = "app id is required; provide --app-id or set `app` in olvy.toml";
const std::string kLogsNoWorkspace = "workspace id is required; provide --workspace or set `workspace` in olvy.toml";

const std::string kReleased = R"({"release_id":"  r-7 "})";
const std::string kRunning = R"({"deployment":{"deployment_id":" dep-1 ","state":"running"},"release":{"state":"active"}})";

// The log lines that the stream rows share; the stand-in keeps the
// connection open after them, so only the terminal record can end the run.
Answer standard_stream() {
    Answer a;
    a.content_type = "application/x-ndjson";
    for (const char* line : {R"({"msg":"first","level":"info"})", " \t  \r", "not json", R"({"msg": 42})",
                             R"({"msg":"done","terminal":true})", R"({"msg":"after"})"})
        a.stream_chunks.push_back(line_chunk(line));
    a.hold_open = true;
    return a;
}

Answer stream_of(const std::vector<std::string>& lines, bool hold_open = true) {
    Answer a;
    for (const auto& line : lines) a.stream_chunks.push_back(line_chunk(line));
    a.hold_open = hold_open;
    return a;
}

// The lines in one chunk, so that they arrive together; the connection
// stays open after them.
Answer arriving_together(const std::vector<std::string>& lines) {
    Answer a;
    std::string bytes;
    for (const auto& line : lines) bytes += line + "\n";
    a.stream_chunks.push_back({bytes, 0ms, nullptr});
    a.hold_open = true;
    return a;
}

// A platform line that is not JSON, made to retitle a terminal, ring it and
// write over what it shows.
const std::string kLogsHostileLine = "\x1b]0;owned\x07title\x08X";

class Logs : public SignedIn {
protected:
    Logs() : SignedIn("workspace = \"ws_1\"\n") {}

    // Every request, in order, carrying the issued token (or `bearer`) and no
    // idempotency key; a workspace header only where the record names one.
    void expect_sent(const std::vector<SentRequest>& expected, const std::string& label,
                     const std::optional<std::string>& bearer = std::nullopt) {
        testsupport::expect_sent(sim, expected, label,
                                 {{"authorization", "Bearer " + bearer.value_or(token)},
                                  {"x-workspace-id", std::nullopt},
                                  {"x-idempotency-key", std::nullopt}});
    }
};

const SentRequest kLatestShop{"POST", kLatestPath, R"({"app_id":"shop-api","workspace_id":"ws_1"})"};
const SentRequest kStatusR7{"POST", kStatusPath, R"({"release_id":"r-7"})"};
const SentRequest kStreamShop{"GET", kShopStream, "", {{"x-workspace-id", "ws_1"}}};

}  // namespace

// ---------------------------------------------------------------- state mode

TEST_F(Logs, StateModeReportsTheLatestDeployment) {
    const std::string table = "app_id: shop-api\nrelease_id: r-7\ndeployment_id: dep-1\nstate: running\nhint: " +
                              kTableHint + "\n";
    const std::string json =
        "{\n  \"app_id\": \"shop-api\",\n  \"deployment_id\": \"dep-1\",\n"
        "  \"hint\": \"rerun with --tail to stream live container logs\",\n  \"release_id\": \"r-7\",\n"
        "  \"state\": \"running\",\n  \"workspace_id\": \"ws_1\"\n}\n";
    struct Row {
        std::vector<std::string> args;
        std::string status_reply;
        std::string out;
        std::vector<SentRequest> sent;
    };
    SentRequest latest_w1 = kLatestShop;
    latest_w1.headers["x-workspace-id"] = "w1";
    SentRequest status_w1 = kStatusR7;
    status_w1.headers["x-workspace-id"] = "w1";
    const std::vector<Row> rows = {
        {{"logs", "--app-id", "shop-api"}, kRunning, table, {kLatestShop, kStatusR7}},
        {{"--output", "json", "logs", "--app-id", "shop-api"}, kRunning, json, {kLatestShop, kStatusR7}},
        {{"logs", "--app-id", "shop-api", "--output", "jsonl"},
         kRunning,
         R"({"app_id":"shop-api","deployment_id":"dep-1","hint":"rerun with --tail to stream live container logs",)"
         R"("release_id":"r-7","state":"running","workspace_id":"ws_1"})"
         "\n",
         {kLatestShop, kStatusR7}},
        // The global --workspace only becomes the header of both requests.
        {{"--workspace", "w1", "logs", "--app-id", "shop-api"}, kRunning, table, {latest_w1, status_w1}},
        // Ids are trimmed; the global --app stands in for a missing --app-id.
        {{"--app", "other", "logs", "--app-id", " \tshop-api  "}, kRunning, table, {kLatestShop, kStatusR7}},
        {{"--app", " shop-api ", "logs"}, kRunning, table, {kLatestShop, kStatusR7}},
        // The state is not trimmed; a state that is not a string gives way
        // to the release's, and with neither it is "unknown".
        {{"logs", "--app-id", "shop-api"},
         R"({"deployment":{"deployment_id":"dep-1","state":" running "}})",
         "app_id: shop-api\nrelease_id: r-7\ndeployment_id: dep-1\nstate:  running \nhint: " + kTableHint + "\n",
         {kLatestShop, kStatusR7}},
        {{"logs", "--app-id", "shop-api"},
         R"({"deployment":{"deployment_id":"dep-1","state":3},"release":{"state":"failed"}})",
         "app_id: shop-api\nrelease_id: r-7\ndeployment_id: dep-1\nstate: failed\nhint: " + kTableHint + "\n",
         {kLatestShop, kStatusR7}},
        {{"logs", "--app-id", "shop-api"},
         R"({"deployment":{"deployment_id":"dep-1"},"release":{}})",
         "app_id: shop-api\nrelease_id: r-7\ndeployment_id: dep-1\nstate: unknown\nhint: " + kTableHint + "\n",
         {kLatestShop, kStatusR7}},
        // Platform text is cleaned in the table only.
        {{"logs", "--app-id", "shop-api"},
         "{\"deployment\":{\"deployment_id\":\"dep-\\u001b[31m1\",\"state\":\"run\\u0007ning\"}}",
         "app_id: shop-api\nrelease_id: r-7\ndeployment_id: dep-1\nstate: running\nhint: " + kTableHint + "\n",
         {kLatestShop, kStatusR7}},
        {{"logs", "--app-id", "shop-api", "--output", "jsonl"},
         "{\"deployment\":{\"deployment_id\":\"dep-1\",\"state\":\"run\\u0007ning\"}}",
         R"({"app_id":"shop-api","deployment_id":"dep-1","hint":"rerun with --tail to stream live container logs",)"
         R"("release_id":"r-7","state":"run\u0007ning","workspace_id":"ws_1"})"
         "\n",
         {kLatestShop, kStatusR7}},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("POST", kLatestPath, json_answer(200, kReleased));
        sim.script("POST", kStatusPath, json_answer(200, row.status_reply));
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, row.out) << describe(row.args);
        EXPECT_EQ(r.err, "") << describe(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args);
        expect_sent(row.sent, describe(row.args));
    }
}

TEST_F(Logs, StateModeFailures) {
    struct Row {
        std::string name;
        Answer latest;
        std::optional<Answer> status;  // none: no second request
        std::string err;
        int exit_code;
    };
    const std::string mapped_404 = cli::client_error::mapped_message_for(404);
    const std::vector<Row> rows = {
        {"blank release", json_answer(200, R"({"release_id":" \t "})"), std::nullopt,
         "failed to resolve latest release for app `shop-api`", 1},
        {"numeric release", json_answer(200, R"({"release_id":7})"), std::nullopt,
         "failed to resolve latest release for app `shop-api`", 1},
        {"no deployment", json_answer(200, kReleased), json_answer(200, R"({"release":{"state":"active"}})"),
         "no deployment found for latest release `r-7`", 1},
        {"blank deployment id", json_answer(200, kReleased),
         json_answer(200, R"({"deployment":{"deployment_id":"  ","state":"running"}})"),
         "no deployment found for latest release `r-7`", 1},
        {"latest refused", error_answer(403, "forbidden", "no"), std::nullopt, kLogsForbidden + "apps.read", 1},
        {"status refused", json_answer(200, kReleased), error_answer(403, "forbidden", "no"),
         kLogsForbidden + "deploy.read", 1},
        {"no such app", error_answer(404, "not_found", "no app"), std::nullopt,
         mapped_404 + " (status 404, service unknown, code not_found): no app", 12},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("POST", kLatestPath, row.latest);
        if (row.status) sim.script("POST", kStatusPath, *row.status);
        RunResult r = run({"logs", "--app-id", "shop-api"});
        EXPECT_EQ(r.out, "") << row.name;
        EXPECT_EQ(r.err, "error: " + row.err + "\n") << row.name;
        EXPECT_EQ(r.exit_code, row.exit_code) << row.name;
        // Each request is sent once: neither body is repeatable.
        std::vector<SentRequest> sent = {kLatestShop};
        if (row.status) sent.push_back(kStatusR7);
        expect_sent(sent, row.name);
    }
}

TEST_F(Logs, TransientFailuresAreNotRetried) {
    sim.script("POST", kLatestPath, error_answer(503, "unavailable", "busy"));
    RunResult state = run({"--retries", "3", "logs", "--app-id", "shop-api"});
    EXPECT_EQ(state.exit_code, 14) << state.err;
    sim.script("GET", kShopStream, error_answer(503, "unavailable", "busy"));
    RunResult streamed = run({"--retries", "3", "logs", "--app-id", "shop-api", "--tail"});
    EXPECT_EQ(streamed.exit_code, 14) << streamed.err;
    EXPECT_EQ(streamed.out, "");
    expect_sent({kLatestShop, kStreamShop}, "retries");
}

TEST_F(Logs, WorkspaceAndAppComeFromTheProjectFileBeforeTheProfile) {
    write_file(workdir.path() / "olvy.toml", "workspace = \" ws_file \"\napp = \"file-app\"\n");
    std::filesystem::create_directories(workdir.path() / "deep" / "er");
    RunOptions below;
    below.cwd = workdir.path() / "deep" / "er";
    struct Row {
        std::vector<std::string> args;
        std::string app;
    };
    const std::vector<Row> rows = {
        {{"logs"}, "file-app"},
        // An --app-id of blanks counts as given: the global --app is not
        // consulted, and the project file's app is used.
        {{"--app", "global-app", "logs", "--app-id", "   "}, "file-app"},
        {{"--app", "global-app", "logs"}, "global-app"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("POST", kLatestPath, json_answer(200, kReleased));
        sim.script("POST", kStatusPath, json_answer(200, kRunning));
        RunResult r = run(row.args, below);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args) << r.err;
        EXPECT_EQ(r.out.rfind("app_id: " + row.app + "\n", 0), 0u) << describe(row.args) << r.out;
        // The client's own workspace (the project file's) is the header.
        expect_sent({{"POST", kLatestPath, R"({"app_id":")" + row.app + R"(","workspace_id":"ws_file"})",
                      {{"x-workspace-id", "ws_file"}}},
                     {"POST", kStatusPath, R"({"release_id":"r-7"})", {{"x-workspace-id", "ws_file"}}}},
                    describe(row.args));
    }
}

TEST_F(Logs, MissingContextWithoutAConsoleSendsNothing) {
    struct Row {
        std::vector<std::string> args;
        std::string profile_extra;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"logs"}, "workspace = \"ws_1\"\n", kLogsNoApp},
        {{"logs", "--app-id", " \t "}, "workspace = \"ws_1\"\n", kLogsNoApp},
        {{"--app", "shop-api", "logs", "--app-id", ""}, "workspace = \"ws_1\"\n", kLogsNoApp},
        {{"logs", "--app-id", "shop-api", "--tail"}, "", kLogsNoWorkspace},
        // The workspace is settled before the app.
        {{"logs"}, "", kLogsNoWorkspace},
        {{"logs", "--app-id", "shop-api"}, "workspace = \"  \"\n", kLogsNoWorkspace},
    };
    for (const auto& row : rows) {
        write_profile(row.profile_extra);
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
        EXPECT_EQ(r.err, "error: " + row.message + "\n") << describe(row.args);
        EXPECT_EQ(r.exit_code, 2) << describe(row.args);
    }
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Logs, OnlyTheStoredTokenIsSentAndNeverRefreshed) {
    const std::string expired =
        sim.issue_access_token(platform_sim::kDemoUserId, platform_sim::default_scopes(), -60s);
    const std::string refresh = sim.issue_refresh_token();
    write_profile("workspace = \"ws_1\"\nrefresh_token = \"" + refresh + "\"\naccess_token_expires_at = 1\n", expired);
    const std::string before = *sandbox.read_cli_toml();
    RunOptions with_env_token;
    with_env_token.env["OLVY_ACCESS_TOKEN"] = sim.issue_access_token();

    // The stand-in's own log route checks the token.
    RunResult r = run({"logs", "--app-id", "shop-api", "--tail"}, with_env_token);
    EXPECT_EQ(r.exit_code, 10) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("access token is unknown, expired or revoked"), std::string::npos) << r.err;
    expect_sent({kStreamShop}, "stream", expired);
    EXPECT_EQ(*sandbox.read_cli_toml(), before);
}

TEST_F(Logs, ProfileWithoutStoredTokenIsRefusedBeforeAnyRequest) {
    sandbox.write_cli_toml("[profiles.default]\napi_base_url = \"" + sim.base_url() + "\"\nworkspace = \"ws_1\"\n");
    RunOptions with_env_token;
    with_env_token.env["OLVY_ACCESS_TOKEN"] = token;
    RunResult r = run({"logs", "--app-id", "shop-api"}, with_env_token);
    EXPECT_EQ(r.err, "error: authorization required: run `olvy auth login`\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(sim.requests().empty());
}

// ---------------------------------------------------------------- the --tail option

TEST_F(Logs, TailValues) {
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Row> rows = {
        {{"logs", "--app-id", "shop-api", "--tail"}, "first\nnot json\n{\"msg\": 42}\n"},
        {{"logs", "--tail", "--app-id", "shop-api"}, "first\nnot json\n{\"msg\": 42}\n"},
        {{"logs", "--app-id", "shop-api", "--tail", "0"}, "first\nnot json\n{\"msg\": 42}\n"},
        {{"logs", "--app-id", "shop-api", "--tail", "2"}, "first\nnot json\n"},
        {{"logs", "--tail=2", "--app-id", "shop-api"}, "first\nnot json\n"},
        {{"logs", "--app-id", "shop-api", "--tail", "1", "--output", "jsonl"}, "{\"msg\":\"first\",\"level\":\"info\"}\n"},
        {{"logs", "--app-id", "shop-api", "--tail", "--output", "jsonl"},
         "{\"msg\":\"first\",\"level\":\"info\"}\nnot json\n{\"msg\": 42}\n"},
        {{"--output", "json", "logs", "--app-id", "shop-api", "--tail"},
         "{\"msg\":\"first\",\"level\":\"info\"}\nnot json\n{\"msg\": 42}\n"},
        {{"logs", "--app-id", "shop-api", "--tail", "4294967295"}, "first\nnot json\n{\"msg\": 42}\n"},
        // The stream carries the chosen workspace whatever --workspace says.
        {{"--workspace", "w1", "logs", "--app-id", "shop-api", "--tail", "1"}, "first\n"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("GET", kShopStream, standard_stream());
        RunOptions bounded;
        bounded.time_limit = 15s;  // the stand-in never ends the body itself
        RunResult r = run(row.args, bounded);
        EXPECT_FALSE(r.timed_out) << describe(row.args);
        EXPECT_EQ(r.out, row.out) << describe(row.args);
        EXPECT_EQ(r.err, "") << describe(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args);
        expect_sent({kStreamShop}, describe(row.args));
    }
}

TEST_F(Logs, RefusedTailValuesAreUsageErrors) {
    const std::vector<std::vector<std::string>> rows = {
        {"logs", "--app-id", "shop-api", "--tail", "abc"},
        {"logs", "--app-id", "shop-api", "--tail", "-1"},
        {"logs", "--app-id", "shop-api", "--tail=-1"},
        {"logs", "--app-id", "shop-api", "--tail", "1.5"},
        {"logs", "--app-id", "shop-api", "--tail", "4294967296"},
        {"logs", "--app-id", "shop-api", "--tail", ""},
        {"logs", "--app-id", "shop-api", "--tail="},
        {"logs", "--app-id", "shop-api", "--tail", "1", "--tail"},
        {"logs", "--app-id", "a", "--app-id", "b"},
        {"logs", "--app-id", "shop-api", "--tail", "3", "4"},
        {"logs", "list"},
    };
    for (const auto& args : rows) {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 2) << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << describe(args) << r.err;
    }
    EXPECT_TRUE(sim.requests().empty());

    RunResult help = run({"logs", "-h"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("App deployment log commands\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--app-id <APP_ID>  Application ID to inspect logs for\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--tail [<TAIL>]    Stream runtime logs; pass N to stop after N lines\n"),
              std::string::npos)
        << help.out;
}

// ---------------------------------------------------------------- stream lines

TEST_F(Logs, StreamLineRules) {
    struct Row {
        std::string name;
        Answer stream;
        std::vector<std::string> extra_args;
        std::string out;
        std::string err;
        int exit_code;
    };
    Answer split;
    split.stream_chunks = {{"{\"msg\":\"caf\xC3", 0ms, nullptr},
                           {"\xA9\"}\r\nhalf a ", 100ms, nullptr},
                           {"line\n", 100ms, nullptr},
                           {"  last without a line feed ", 100ms, nullptr}};
    const std::string painted = "{\"msg\":\"\\u001b[31mred\\u001b[0m\\u0007 alert\"}";
    const std::vector<Row> rows = {
        {"trimmed by Unicode white space, verbatim in the JSON modes",
         stream_of({"\xC2\xA0 {\"msg\":\"x\",  \"n\": 1}\t\xE3\x80\x80", "\r", "\xE2\x80\x83", "{\"terminal\":true}"}),
         {"--output", "jsonl"}, "{\"msg\":\"x\",  \"n\": 1}\n", "", 0},
        {"a terminal record that is not the boolean true is printed",
         stream_of({R"({"msg":"a","terminal":"true"})", R"({"msg":"b","terminal":1})", R"({"terminal":false})",
                    R"({"terminal":true,"msg":"gone"})"}),
         {}, "a\nb\n{\"terminal\":false}\n", "", 0},
        {"a line that is JSON but not an object",
         stream_of({"[1,2]", "\"text\"", "{\"msg\":null}", "{\"terminal\":true}"}), {},
         "[1,2]\n\"text\"\n{\"msg\":null}\n", "", 0},
        {"lines and characters split across chunks, CRLF, a last line without a line feed", split, {},
         "café\nhalf a line\nlast without a line feed\n", "", 0},
        {"escape sequences cleaned in the table", stream_of({painted, "\x1b[2Jplain\x07 text", "{\"terminal\":true}"}),
         {}, "red alert\nplain text\n", "", 0},
        {"escape sequences kept in JSON lines", stream_of({painted, "\x1b[2Jplain", "{\"terminal\":true}"}),
         {"--output", "jsonl"}, painted + "\n\x1b[2Jplain\n", "", 0},
        {"blank lines do not count", stream_of({"", "  ", "one", "\t", "two", "three"}), {"--tail", "2"},
         "one\ntwo\n", "", 0},
        {"lines that arrive together stop at the terminal record",
         arriving_together({"one", " ", "two", R"({"terminal":true})", "after"}), {"--output", "jsonl"}, "one\ntwo\n", "", 0},
        {"lines that arrive together stop at the limit", arriving_together({"one", "", "two", "three"}), {"--tail", "2"},
         "one\ntwo\n", "", 0},
        {"a broken terminal record is a line like any other",
         arriving_together({R"({"terminal":true,"msg":"x")", R"({"\u0074erminal":true})", "after"}), {"--output", "jsonl"},
         "{\"terminal\":true,\"msg\":\"x\"\n", "", 0},
        {"a line that is not JSON goes to a file exactly as received",
         stream_of({kLogsHostileLine, R"({"msg":"ok"})", R"({"terminal":true})"}), {"--output", "json"},
         kLogsHostileLine + "\n{\"msg\":\"ok\"}\n", "", 0},
        {"the end of the body ends the run", stream_of({"one", "two"}, false), {}, "one\ntwo\n", "", 0},
        {"an invalid UTF-8 line ends the run after the earlier lines",
         stream_of({"before", "bad \xFF byte", "after"}), {}, "before\n",
         "error: stream did not contain valid UTF-8\n", 1},
        {"a refused stream names the permission", error_answer(403, "forbidden", "no"), {}, "",
         "error: " + kLogsForbidden + "apps.read\n", 1},
        {"an unknown app", error_answer(404, "not_found", "no app"), {}, "",
         "error: " + std::string(cli::client_error::mapped_message_for(404)) +
             " (status 404, service unknown, code not_found): no app\n",
         12},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("GET", kShopStream, row.stream);
        std::vector<std::string> args = {"logs", "--app-id", "shop-api"};
        args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
        if (std::find(args.begin(), args.end(), "--tail") == args.end()) args.push_back("--tail");
        RunOptions bounded;
        bounded.time_limit = 15s;
        RunResult r = run(args, bounded);
        EXPECT_FALSE(r.timed_out) << row.name;
        EXPECT_EQ(r.out, row.out) << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
        EXPECT_EQ(r.exit_code, row.exit_code) << row.name;
        expect_sent({kStreamShop}, row.name);
    }
}

TEST_F(Logs, StopsAtTheLimitWithoutWaitingForMore) {
    // The third line is held back for ever: a run that waited for it would
    // never end.
    auto never = std::make_shared<platform_sim::StreamGate>();
    Answer a = stream_of({"one", "", "two"}, false);
    a.stream_chunks.push_back({"three\n", 0ms, never});
    sim.script("GET", kShopStream, a);
    RunOptions bounded;
    bounded.time_limit = 10s;
    RunResult r = run({"logs", "--app-id", "shop-api", "--tail", "2"}, bounded);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "one\ntwo\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Logs, AQuietStreamOutlivesTheRequestTimeOut) {
    Answer a;
    a.stream_chunks = {line_chunk("late", 3s), line_chunk(R"({"terminal":true})")};
    a.hold_open = true;
    sim.script("GET", kShopStream, a);
    RunResult r = run({"--timeout-secs", "1", "logs", "--app-id", "shop-api", "--tail"});
    EXPECT_EQ(r.out, "late\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Logs, TheStandInsOwnLogStream) {
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    write_profile("workspace = \"ws_demo\"\n");
    RunResult r = run({"logs", "--app-id", app.id, "--tail", "2"});
    EXPECT_EQ(r.out, "starting " + app.id + "\nlistening on :8080\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;

    RunResult unknown = run({"logs", "--app-id", "no-such-app", "--tail"});
    EXPECT_EQ(unknown.exit_code, 12) << unknown.err;
    EXPECT_EQ(unknown.out, "");
}

// ---------------------------------------------------------------- the stream's path

TEST_F(Logs, AppIdIsOneEscapedPathSegment) {
    struct Row {
        std::string app_id;
        std::string target;
    };
    const std::vector<Row> rows = {
        {"a/b c", "/v1/apps/logs/a%2Fb%20c/stream"},
        {"../admin", "/v1/apps/logs/..%2Fadmin/stream"},
        {"caf\xC3\xA9?x=1#y", "/v1/apps/logs/caf%C3%A9%3Fx%3D1%23y/stream"},
        {"A-z_0.9~", "/v1/apps/logs/A-z_0.9~/stream"},
        {"100%+", "/v1/apps/logs/100%25%2B/stream"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("GET", row.target, stream_of({"hello " + row.app_id, R"({"terminal":true})"}));
        RunResult r = run({"logs", "--app-id", row.app_id, "--tail"});
        EXPECT_EQ(r.out, "hello " + row.app_id + "\n") << row.app_id;
        EXPECT_EQ(r.exit_code, 0) << row.app_id << r.err;
        expect_sent({{"GET", row.target, "", {{"x-workspace-id", "ws_1"}}}}, row.app_id);
    }
    // The stand-in decodes the segment back to the id.
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    write_profile("workspace = \"ws_demo\"\n");
    sim.world().with([&](platform_sim::WorldState& s) {
        s.apps.back().id = "team/shop api+1";
        return 0;
    });
    RunResult decoded = run({"logs", "--app-id", "team/shop api+1", "--tail", "1"});
    EXPECT_EQ(decoded.out, "starting team/shop api+1\n") << decoded.err;
    (void)app;
}

TEST_F(Logs, DotSegmentsAreRefusedBeforeAnyRequest) {
    for (const char* id : {".", "..", " .. "}) {
        RunResult r = run({"logs", "--app-id", id, "--tail"});
        const std::string shown = std::string(id) == " .. " ? ".." : id;
        EXPECT_EQ(r.err, "error: invalid app id `" + shown + "`; provide --app-id with the application's id\n") << id;
        EXPECT_EQ(r.exit_code, 1) << id;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(sim.requests().empty());
    // State mode sends the id in a body, where it is no path.
    sim.script("POST", kLatestPath, json_answer(200, kReleased));
    sim.script("POST", kStatusPath, json_answer(200, kRunning));
    RunResult state = run({"logs", "--app-id", ".."});
    EXPECT_EQ(state.exit_code, 0) << state.err;
    EXPECT_EQ(sim.requests().at(0).body, R"({"app_id":"..","workspace_id":"ws_1"})");
}

// ---------------------------------------------------------------- standard output

TEST_F(Logs, EachLineIsDeliveredAsItArrives) {
    // Line two is held until the test has read line one from olvy's output.
    auto gate = std::make_shared<platform_sim::StreamGate>();
    Answer a = stream_of({"one"});
    a.stream_chunks.push_back({"two\n", 0ms, gate});
    a.stream_chunks.push_back(line_chunk(R"({"terminal":true})"));
    sim.script("GET", kShopStream, a);

    RunOptions options;
    options.cwd = workdir.path();
    LiveRun live(sandbox, {"logs", "--app-id", "shop-api", "--tail"}, options);
    EXPECT_EQ(live.read_line(15s), "one");
    gate->open();
    EXPECT_EQ(live.read_line(15s), "two");
    RunResult r = live.wait(15s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Logs, AReaderThatLeavesEndsTheRunQuietly) {
    Answer endless;
    endless.endless_line = [](std::uint64_t n) { return "{\"msg\":\"line " + std::to_string(n) + "\"}"; };
    endless.line_interval = 20ms;
    sim.script("GET", kShopStream, endless);

    RunOptions options;
    options.cwd = workdir.path();
    LiveRun live(sandbox, {"logs", "--app-id", "shop-api", "--tail"}, options);
    EXPECT_EQ(live.read_line(15s), "line 0");
    live.close_output();  // as `head -1` does
    RunResult r = live.wait(15s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

namespace {

std::string read_fd_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct PipelineResult {
    std::string head_out;
    std::string olvy_err;
    int olvy_status = -1;  // -1 when killed by a signal
};

// `olvy args | head -n 1` without a shell; olvy's standard error is kept.
PipelineResult pipe_into_head(const Sandbox& sandbox, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd) {
    std::vector<std::string> env = sandbox.environment({}, {});
    std::vector<char*> envp = exec_array(env);
    std::vector<std::string> olvy_argv = command_line(olvy_binary(), args);
    std::vector<std::string> head_argv = {"/usr/bin/head", "-n", "1"};
    std::vector<char*> olvy_args = exec_array(olvy_argv);
    std::vector<char*> head_args = exec_array(head_argv);

    int between[2], head_out[2], olvy_err[2];
    if (::pipe(between) || ::pipe(head_out) || ::pipe(olvy_err)) throw std::runtime_error("pipe failed");
    pid_t olvy = ::fork();
    if (olvy == 0) {
        ::dup2(between[1], 1);
        ::dup2(olvy_err[1], 2);
        for (int fd : {between[0], between[1], head_out[0], head_out[1], olvy_err[0], olvy_err[1]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        ::execve(olvy_args[0], olvy_args.data(), envp.data());
        _exit(127);
    }
    pid_t head = ::fork();
    if (head == 0) {
        ::dup2(between[0], 0);
        ::dup2(head_out[1], 1);
        for (int fd : {between[0], between[1], head_out[0], head_out[1], olvy_err[0], olvy_err[1]}) ::close(fd);
        ::execve(head_args[0], head_args.data(), envp.data());
        _exit(127);
    }
    for (int fd : {between[0], between[1], head_out[1], olvy_err[1]}) ::close(fd);

    PipelineResult r;
    r.head_out = read_fd_to_end(head_out[0]);
    r.olvy_err = read_fd_to_end(olvy_err[0]);
    ::close(head_out[0]);
    ::close(olvy_err[0]);
    int status = 0;
    ::waitpid(head, &status, 0);
    ::waitpid(olvy, &status, 0);
    if (WIFEXITED(status)) r.olvy_status = WEXITSTATUS(status);
    return r;
}

}  // namespace

TEST_F(Logs, PipedIntoHeadOnAnEndlessStream) {
    Answer endless;
    endless.endless_line = [](std::uint64_t n) { return "{\"msg\":\"line " + std::to_string(n) + "\"}"; };
    endless.line_interval = 20ms;
    sim.script("GET", kShopStream, endless);
    PipelineResult r = pipe_into_head(sandbox, {"logs", "--app-id", "shop-api", "--tail"}, workdir.path());
    EXPECT_EQ(r.head_out, "line 0\n");
    EXPECT_EQ(r.olvy_err, "");
    EXPECT_EQ(r.olvy_status, 0);
}

TEST_F(Logs, AReaderThatLeavesInTheMiddleOfABurstEndsTheRunQuietly) {
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    write_profile("workspace = \"ws_demo\"\n");
    sim.world().with([](platform_sim::WorldState& s) { s.set_log_burst(20000); });
    for (const char* mode : {"table", "jsonl"}) {
        PipelineResult r =
            pipe_into_head(sandbox, {"--output", mode, "logs", "--app-id", app.id, "--tail"}, workdir.path());
        EXPECT_NE(r.head_out.find("GET /orders/000000 200 1ms req=000000"), std::string::npos) << mode << r.head_out;
        EXPECT_EQ(r.olvy_err, "") << mode;
        EXPECT_EQ(r.olvy_status, 0) << mode;
    }
}

TEST_F(Logs, ABurstArrivesWholeAndInOrder) {
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    write_profile("workspace = \"ws_demo\"\n");
    const std::string body = sim.world().with([](platform_sim::WorldState& s) {
        s.set_log_burst(30000);
        return *s.log_burst;
    });
    RunResult jsonl = run({"--output", "jsonl", "logs", "--app-id", app.id, "--tail"});
    EXPECT_EQ(jsonl.exit_code, 0) << jsonl.err;
    EXPECT_TRUE(jsonl.out == body) << "the platform's lines, every one as sent";

    RunResult limited = run({"logs", "--app-id", app.id, "--tail", "12345"});
    EXPECT_EQ(limited.exit_code, 0) << limited.err;
    std::string expected;
    for (int n = 0; n < 12345; ++n) {
        char line[64];
        std::snprintf(line, sizeof line, "GET /orders/%06d 200 %dms req=%06d\n", n, n % 50 + 1, n);
        expected += line;
    }
    EXPECT_TRUE(limited.out == expected) << "the messages, up to the limit";
}

namespace {

// `olvy args` writing into pipes that are non-blocking (as some runners hand
// them to their children) and whose reader looks away for `pause` before it
// reads everything.
PipelineResult into_a_pausing_non_blocking_pipe(const Sandbox& sandbox, const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd, std::chrono::milliseconds pause) {
    std::vector<std::string> env = sandbox.environment({}, {});
    std::vector<char*> envp = exec_array(env);
    std::vector<std::string> argv = command_line(olvy_binary(), args);
    std::vector<char*> olvy_args = exec_array(argv);
    int out[2], err[2];
    if (::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
    for (int fd : {out[1], err[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    pid_t olvy = ::fork();
    if (olvy == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        ::execve(olvy_args[0], olvy_args.data(), envp.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::this_thread::sleep_for(pause);
    PipelineResult r;
    r.head_out = read_fd_to_end(out[0]);
    r.olvy_err = read_fd_to_end(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(olvy, &status, 0);
    if (WIFEXITED(status)) r.olvy_status = WEXITSTATUS(status);
    return r;
}

}  // namespace

// A full non-blocking pipe is a reader that is slow, not one that failed:
// the run waits until it can write again.
TEST_F(Logs, ANonBlockingOutputWhoseReaderPausesGetsEveryLine) {
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    write_profile("workspace = \"ws_demo\"\n");
    const std::string body = sim.world().with([](platform_sim::WorldState& s) {
        s.set_log_burst(30000);
        return *s.log_burst;
    });
    PipelineResult r = into_a_pausing_non_blocking_pipe(
        sandbox, {"--output", "jsonl", "logs", "--app-id", app.id, "--tail"}, workdir.path(), 2s);
    EXPECT_EQ(r.olvy_err, "");
    EXPECT_EQ(r.olvy_status, 0);
    EXPECT_EQ(r.head_out.size(), body.size());
    EXPECT_TRUE(r.head_out == body) << "the platform's lines, every one as sent";
}

TEST_F(Logs, OtherWriteFailuresAreReported) {
    sim.script("GET", kShopStream, standard_stream());
    RunOptions full;
    full.stdout_file = "/dev/full";
    RunResult r = run({"logs", "--app-id", "shop-api", "--tail"}, full);
    EXPECT_EQ(r.err, "error: failed to write to standard output: No space left on device (os error 28)\n");
    EXPECT_EQ(r.exit_code, 1);
}

// ---------------------------------------------------------------- on a console

TEST_F(Logs, TheJsonModesSendATerminalNoControlOfThePlatform) {
    for (const char* mode : {"json", "jsonl"}) {
        sim.script("GET", kShopStream, stream_of({kLogsHostileLine, R"({"msg":"ok"})", R"({"terminal":true})"}));
        auto s = start({"--output", mode, "logs", "--app-id", "shop-api", "--tail"});
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        const std::string& shown = s->output();
        EXPECT_NE(shown.find("]0;ownedtitleX\r\n{\"msg\":\"ok\"}\r\n"), std::string::npos) << mode << ": " << shown;
        for (char control : {'\x1b', '\x07', '\x08'})
            EXPECT_EQ(shown.find(control), std::string::npos) << mode << ": " << static_cast<int>(control);
    }
}

TEST_F(Logs, PickersChooseWorkspaceAndAppOnAConsole) {
    write_profile("");  // no workspace anywhere
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    sim.script("POST", kLatestPath, json_answer(200, kReleased));
    sim.script("POST", kStatusPath, json_answer(200, kRunning));

    auto s = start({"logs"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)")) << s->plain_output();
    s->send(keys::kEnter);
    ASSERT_TRUE(s->wait_for("App  (search by name or code)")) << s->plain_output();
    ASSERT_TRUE(s->wait_for("Shop (APP-1)"));
    s->send(keys::kEnter);
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_TRUE(s->terminal_cooked());

    const std::string plain = s->plain_output();
    EXPECT_NE(plain.find("Workspace set to: Demo  (ws_demo) (default)\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("app_id: " + app.id + "\nrelease_id: r-7\ndeployment_id: dep-1\nstate: running\nhint: " +
                         kTableHint + "\n"),
              std::string::npos)
        << plain;
    // On a console the keys are cyan and the state is painted as a status word.
    EXPECT_NE(s->output().find("\x1b[36mstate\x1b[0m: \x1b[33mrunning\x1b[0m"), std::string::npos);

    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
    EXPECT_EQ(requests[1].target, "/v1/apps/list");
    EXPECT_EQ(requests[1].body, R"({"limit":500,"offset":0,"workspace_id":"ws_demo"})");
    EXPECT_EQ(requests[2].body, R"({"app_id":")" + app.id + R"(","workspace_id":"ws_demo"})");
    EXPECT_EQ(requests[3].body, R"({"release_id":"r-7"})");
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer " + token);
}

TEST_F(Logs, TypedAppIdWhenTheWorkspaceHasNoApps) {
    struct Row {
        std::string typed;
        std::optional<std::string> app;  // none: refused
    };
    const std::vector<Row> rows = {{"  typed-app \r", "typed-app"}, {"   \r", std::nullopt}};
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("POST", "/v1/apps/list", json_answer(200, R"({"items":[]})"));
        sim.script("POST", kLatestPath, json_answer(200, kReleased));
        sim.script("POST", kStatusPath, json_answer(200, kRunning));
        auto s = start({"logs", "--output", "jsonl"});
        ASSERT_TRUE(s->wait_for("App ID  (the app to show logs for):")) << s->plain_output();
        s->send(row.typed);
        if (row.app) {
            ASSERT_TRUE(s->wait_for("\"app_id\":\"" + *row.app + "\"")) << s->plain_output();
            EXPECT_EQ(s->wait_exit(), 0);
        } else {
            ASSERT_TRUE(s->wait_for("error: " + kLogsNoApp)) << s->plain_output();
            EXPECT_EQ(s->wait_exit(), 2);
        }
        auto requests = sim.requests();
        ASSERT_EQ(requests.size(), row.app ? 3u : 1u);
        EXPECT_EQ(requests[0].target, "/v1/apps/list");
        EXPECT_EQ(requests[0].body, R"({"limit":500,"offset":0,"workspace_id":"ws_1"})");
        if (row.app) {
            EXPECT_EQ(requests[1].body, R"({"app_id":")" + *row.app + R"(","workspace_id":"ws_1"})");
        }
    }
}
