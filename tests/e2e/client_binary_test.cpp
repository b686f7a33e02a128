// The API client as an operator meets it, through `olvy whoami` against the
// stand-in platform: context headers, retries with their trace records,
// transport hints, where the token comes from, and refresh before a request;
// then answers that do not arrive whole, through a read, `audit`, `whoami`
// and writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config.hpp"
#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "platform_sim/token.hpp"
#include "run.hpp"
#include "signed_in.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::string profile_file(const std::string& base_url, const std::string& tokens) {
    return "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + base_url + "\"\n" + tokens;
}

std::vector<cli::JsonValue> json_lines(const std::string& text) {
    std::vector<cli::JsonValue> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(cli::JsonValue::parse(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

class ClientBinary : public ::testing::Test {
protected:
    void SetUp() override {
        tokens = server.issue_tokens();
        sb.write_cli_toml(profile_file(server.base_url(), "access_token = \"" + tokens.access_token + "\"\n"));
    }
    platform_sim::Server server;
    Sandbox sb;
    platform_sim::TokenPair tokens;
};

}  // namespace

TEST_F(ClientBinary, ContextHeadersFromOptionsProjectFileAndLang) {
    struct Row {
        std::string name;
        std::vector<std::string> pre;  // global options
        std::map<std::string, std::string> env;
        std::string project_file;  // olvy.toml in the working folder, when not empty
        std::map<std::string, std::optional<std::string>> headers;
    };
    const std::vector<Row> rows = {
        {"lang", {}, {{"LANG", "de_DE.UTF-8"}}, "", {{"x-locale", "de-DE"}, {"x-workspace-id", std::nullopt}}},
        {"no lang", {}, {}, "", {{"x-locale", "en"}}},
        {"options win",
         {"--locale", "fr-FR", "--request-id", "r1", "--correlation-id", "c1", "--workspace", "ws_opt"},
         {{"LANG", "de_DE.UTF-8"}},
         "workspace = \"ws_file\"\n",
         {{"x-locale", "fr-FR"}, {"x-request-id", "r1"}, {"x-correlation-id", "c1"}, {"x-workspace-id", "ws_opt"}}},
        {"project file", {}, {}, "workspace = \"ws_file\"\n", {{"x-workspace-id", "ws_file"}}},
        // An empty or blank value is sent, empty: the header is there.
        {"blank values",
         {"--request-id", " \t ", "--correlation-id", "", "--workspace", "  "},
         {},
         "workspace = \"ws_file\"\n",
         {{"x-request-id", ""}, {"x-correlation-id", ""}, {"x-workspace-id", ""}}},
        {"blank workspace", {"--workspace", "\t"}, {}, "", {{"x-workspace-id", ""}}},
        // A value that would split the header block is not sent at all.
        {"control bytes", {"--request-id", "a\r\nx-evil: 1"}, {}, "", {{"x-request-id", std::nullopt},
                                                                       {"x-evil", std::nullopt}}},
    };
    for (const auto& row : rows) {
        TempDir work;
        if (!row.project_file.empty()) write_file(work.path() / "olvy.toml", row.project_file);
        RunOptions o;
        o.env = row.env;
        o.unset_env = {"LANG", "LC_ALL"};
        if (row.env.count("LANG")) o.unset_env = {"LC_ALL"};
        o.cwd = work.path();
        server.clear_requests();
        std::vector<std::string> args = row.pre;
        args.push_back("whoami");
        auto r = sb.run(args, o);
        EXPECT_EQ(r.exit_code, 0) << row.name << ": " << r.err;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << row.name;
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + tokens.access_token);
        for (const auto& [name, value] : row.headers) EXPECT_EQ(requests[0].header(name), value) << row.name << " " << name;
    }
}

TEST_F(ClientBinary, RetriedGetLeavesOneTraceRecordPerAttempt) {
    for (int i = 0; i < 3; ++i)
        server.script("GET", "/v1/me", platform_sim::error_answer(503, "unavailable", "try later"));
    fs::path dump = sb.home() / "trace.jsonl";
    write_file(dump, "{\"earlier\":true}\n");
    fs::remove(dump);  // created by the run, so its mode is the program's
    auto started = std::chrono::steady_clock::now();
    auto r = sb.run({"--trace-dump-file", dump.string(), "--retries", "2", "whoami"});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 14) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("trace"), std::string::npos) << r.err;  // the file alone, no echo
    EXPECT_GE(took, std::chrono::milliseconds(600));            // 200 ms, then 400 ms of back-off

    auto records = json_lines(read_file(dump));
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& rec = records[i];
        EXPECT_EQ(rec.size(), 7u);
        EXPECT_EQ(rec["attempt"], i + 1);
        EXPECT_EQ(rec["status"], 503);
        EXPECT_EQ(rec["outcome"], "response");
        EXPECT_TRUE(rec["details"].is_null());
        EXPECT_EQ(rec["method"], "GET");
        EXPECT_EQ(rec["url"], server.base_url() + "/v1/me");
        EXPECT_TRUE(rec["elapsed_ms"].is_number_integer());
    }
    EXPECT_EQ(file_mode(dump), 0600u);
    // No token, header or body reaches the trace.
    EXPECT_EQ(read_file(dump).find(tokens.access_token), std::string::npos);

    // A later run appends to the same file; --verbose echoes on standard error.
    server.script("GET", "/v1/me", platform_sim::json_answer(200, R"({"name":"A"})"));
    auto echoed = sb.run({"--trace-dump-file", dump.string(), "--verbose", "whoami"});
    EXPECT_EQ(echoed.exit_code, 0) << echoed.err;
    EXPECT_EQ(echoed.out, "profile: default\nname: A\n");
    ASSERT_EQ(echoed.err.rfind("trace: {\"attempt\":1,\"details\":null,\"elapsed_ms\":", 0), 0u) << echoed.err;
    EXPECT_EQ(json_lines(read_file(dump)).size(), 4u);

    // A dump file that cannot be written is passed over in silence.
    auto nowhere = sb.run({"--trace-dump-file", (sb.home() / "missing" / "t.jsonl").string(), "whoami"});
    EXPECT_EQ(nowhere.exit_code, 0) << nowhere.err;
    EXPECT_EQ(nowhere.err, "");
}

TEST(ClientBinaryTransport, ClosedPortsGiveTheirHints) {
    // A port that was free a moment ago: nothing listens there now.
    int port;
    {
        platform_sim::Server probe;
        port = probe.port();
    }
    struct Row {
        std::string host;
        std::string hint;
    };
    const std::vector<Row> rows = {
        {"127.0.0.1",
         "error: dependency unavailable: failed to connect to local gateway; verify API base URL and run `docker "
         "compose -f infra/docker-compose.dev.yml up -d`: "},
        {"127.0.0.2", "error: dependency unavailable: failed to connect to gateway; verify API base URL and upstream "
                      "availability: "},
    };
    for (const auto& row : rows) {
        Sandbox sb;
        std::string base = "http://" + row.host + ":" + std::to_string(port);
        sb.write_cli_toml(profile_file(base, "access_token = \"tok\"\n"));
        auto r = sb.run({"--retries", "1", "--trace-dump-file", (sb.home() / "t.jsonl").string(), "whoami"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err.rfind(row.hint, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        auto records = json_lines(read_file(sb.home() / "t.jsonl"));
        ASSERT_EQ(records.size(), 2u) << row.host;
        EXPECT_EQ(records[1]["outcome"], "error");
        EXPECT_TRUE(records[1]["status"].is_null());
        EXPECT_TRUE(records[1]["details"].is_string());
    }
}

TEST_F(ClientBinary, TokenFromEnvironmentThenFileThenCredentialStore) {
    // Fake credential-store tools on PATH answer for the profile.
    TempDir bin;
    write_file(bin.path() / "secret-tool", "#!/bin/sh\necho store-token\n");
    fs::permissions(bin.path() / "secret-tool", fs::perms::owner_all);
    RunOptions o;
    o.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";

    auto bearer = [&](const RunOptions& opts) {
        server.clear_requests();
        server.script("GET", "/v1/me", platform_sim::json_answer(200, "{}"));
        auto r = sb.run({"whoami"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto requests = server.requests();
        return requests.empty() ? std::string() : requests[0].header("authorization").value_or("");
    };
    RunOptions env = o;
    env.env["OLVY_ACCESS_TOKEN"] = "  env-token ";
    EXPECT_EQ(bearer(env), "Bearer env-token");
    EXPECT_EQ(bearer(o), "Bearer " + tokens.access_token);

    sb.write_cli_toml(profile_file(server.base_url(), ""));
    EXPECT_EQ(bearer(o), "Bearer store-token");
}

// A credential tool that answers far more than a token counts as no answer:
// what it printed goes into no request, and the run ends as without it.
TEST_F(ClientBinary, ACredentialToolsOversizedAnswerIsNoToken) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    struct Row {
        std::string name;
        std::string tool;
        std::string tokens;  // the profile's token lines
    } rows[] = {
        {"access token", "security", ""},
        {"refresh token", "secret-tool",
         "access_token = \"" + tokens.access_token + "\"\naccess_token_expires_at = " + std::to_string(now + 10) +
             "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sb.write_cli_toml(profile_file(server.base_url(), row.tokens));
        auto attempt = [&](bool with_tool) {
            TempDir bin;
            const fs::path asked = bin.path() / "asked";
            if (with_tool) {
                // 1 MiB of digits in one go, from the shell alone.
                write_file(bin.path() / row.tool,
                           "#!/bin/sh\n: > '" + asked.string() + "'\nprintf '%01048576d\\n' 7\n");
                fs::permissions(bin.path() / row.tool, fs::perms::owner_all);
            }
            RunOptions o;
            o.env["PATH"] = bin.path().string();
            server.clear_requests();
            RunResult r = sb.run({"--retries", "0", "whoami"}, o);
            EXPECT_EQ(fs::exists(asked), with_tool);
            std::vector<std::string> sent;
            for (const auto& request : server.requests()) {
                sent.push_back(request.method + " " + request.target);
                EXPECT_EQ(request.body.find("0000000000"), std::string::npos) << sent.back();
                EXPECT_EQ(request.header("authorization").value_or("").find("0000000000"), std::string::npos)
                    << sent.back();
            }
            return std::make_tuple(r.exit_code, r.out, r.err, sent);
        };
        const auto without = attempt(false);
        EXPECT_EQ(std::get<0>(without), 1);
        EXPECT_EQ(attempt(true), without);
    }
}

TEST_F(ClientBinary, TokenNearItsExpiryIsRefreshedAndSaved) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    sb.write_cli_toml(profile_file(server.base_url(), "access_token = \"" + tokens.access_token +
                                                          "\"\naccess_token_expires_at = " + std::to_string(now + 10) +
                                                          "\nrefresh_token = \"" + tokens.refresh_token + "\"\n"));
    auto r = sb.run({"whoami"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/auth/refresh");
    EXPECT_EQ(requests[1].target, "/v1/me");
    std::string saved = sb.read_cli_toml().value_or("");
    EXPECT_EQ(saved.find(tokens.access_token), std::string::npos) << saved;
    EXPECT_NE(saved.find("access_token_source = \"refresh\""), std::string::npos) << saved;
    EXPECT_EQ(requests[1].header("authorization"),
              "Bearer " + saved.substr(saved.find("access_token = \"") + 16,
                                       saved.find('"', saved.find("access_token = \"") + 16) -
                                           saved.find("access_token = \"") - 16));
    EXPECT_EQ(file_mode(sb.cli_toml()), 0600u);
}

// A user and password in the API address (some proxies want them) are the
// operator's alone: the trace, echoed or dumped, and an error about the
// request show the address without them, and with its path.
TEST_F(ClientBinary, TheTraceLeavesAnAddresssUserInformationOut) {
    const std::string host = server.base_url().substr(std::string("http://").size());
    struct Row {
        std::string base;
        std::string traced;  // the base as the trace shows it, without its trailing "/"
    };
    const std::vector<Row> rows = {
        {"http://ops:hunter2@" + host, server.base_url()},
        {"http://hunter2@" + host + "/", server.base_url()},
        {"http://ops:hun%40ter2@" + host, server.base_url()},
        {"http://ops:hunter2@" + host + "/api", server.base_url() + "/api"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.base);
        server.clear_requests();
        const fs::path dump = sb.home() / "trace.jsonl";
        fs::remove(dump);
        sb.write_cli_toml(profile_file(row.base, "access_token = \"" + tokens.access_token + "\"\n"));
        auto r = sb.run({"--verbose", "--trace-dump-file", dump.string(), "--retries", "0", "whoami"});
        for (const std::string& text : {r.out, r.err, read_file(dump)}) {
            EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
            EXPECT_EQ(text.find("hun%40ter2"), std::string::npos) << text;
        }
        const std::string url = row.traced + "/v1/me";
        EXPECT_NE(r.err.find("\"url\":\"" + url + "\"}"), std::string::npos) << r.err;
        auto records = json_lines(read_file(dump));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["url"], url);
    }

    // Nobody listens: the failure's words do not quote the password either.
    int port;
    {
        platform_sim::Server probe;
        port = probe.port();
    }
    sb.write_cli_toml(profile_file("http://ops:hunter2@127.0.0.1:" + std::to_string(port), "access_token = \"t\"\n"));
    auto refused = sb.run({"--debug", "--retries", "0", "whoami"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.find("hunter2"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("\"url\":\"http://127.0.0.1:" + std::to_string(port) + "/v1/me\"}"), std::string::npos)
        << refused.err;
}

namespace {

class ClientMovedWrites : public SignedIn {
protected:
    ClientMovedWrites() : SignedIn("workspace = \"" + std::string(platform_sim::kDemoWorkspaceId) + "\"\n") {}
};

}  // namespace

// A write answered 301 or 302 never reached the platform: following it would
// send a GET without the body and report that GET's answer as the write's.
TEST_F(ClientMovedWrites, AWriteThePlatformMovedIsNeverReportedDone) {
    struct Row {
        std::vector<std::string> args;
        std::string path;
        int status;
    };
    const std::vector<Row> rows = {
        {{"secrets", "set", "--app-id", "a1", "A=1"}, "/v1/secrets", 301},
        {{"apps", "suspend", "--app-id", "a1"}, "/v1/apps/suspend", 302},
        {{"--yes", "secrets", "unset", "--app-id", "a1", "--secret-key", "A"}, "/v1/secrets/delete", 301},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row.args));
        sim.clear_requests();
        platform_sim::Answer moved;
        moved.status = row.status;
        moved.headers = {{"Location", "/v1/redirected"}};
        sim.script("POST", row.path, moved);
        // What a GET there would say: taken for the write's answer before.
        sim.script("GET", "/v1/redirected", platform_sim::json_answer(200, R"({"app_id":"a1","status":"suspended"})"));
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: request failed: the platform answered POST " + row.path + " with " +
                             std::to_string(row.status) +
                             ", moved to `/v1/redirected`; the request was not sent there: check the profile's API "
                             "address\n");
        auto requests = sim.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path(), row.path);
    }
    EXPECT_EQ(sim.pending_scripts(), rows.size()) << "nothing was fetched from the new address";
}

// A closed standard stream stays closed for the whole run: no socket or file
// the run opens takes its number, so what is meant for it goes nowhere else.
TEST_F(ClientMovedWrites, AClosedStandardStreamIsNeverHandedToAnotherFile) {
    const std::string bad = "error: failed to write to standard output: Bad file descriptor (os error 9)\n";
    RunOptions here;
    here.cwd = workdir.path();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"whoami"},
             {"apps", "list"},
             {"secrets", "list", "--app-id", "shop"},
             {"config", "set", "--locale", "fr"}}) {
        SCOPED_TRACE(describe(args));
        RunResult r = sandbox.run_redirected(">&-", args, here);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err, bad);
    }

    // Standard error closed: the trace echo and the notices are lost, while a
    // refresh saves cli.toml and the dump file takes its records.
    const auto pair = sim.issue_tokens();
    write_profile("refresh_token = \"" + pair.refresh_token + "\"\naccess_token_expires_at = 1\n", pair.access_token);
    const fs::path dump = workdir.path() / "trace.jsonl";
    RunResult quiet = sandbox.run_redirected("2>&-", {"--verbose", "--trace-dump-file", dump.string(), "whoami"}, here);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "profile: default\nname: Demo Operator\nemail: demo@example.com\n");
    EXPECT_EQ(quiet.err, "");
    const std::string saved = sandbox.read_cli_toml().value_or("");
    auto config = cli::config::CliConfig::parse(saved);
    ASSERT_TRUE(config.ok()) << saved;
    EXPECT_EQ(saved.find("trace"), std::string::npos) << saved;
    EXPECT_EQ(config->profiles["default"].access_token_source, "refresh");
    const auto records = json_lines(read_file(dump));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["url"], sim.base_url() + "/v1/auth/refresh");
    EXPECT_EQ(records[1]["url"], sim.base_url() + "/v1/me");

    // A failure with standard error closed keeps its exit code.
    RunResult denied = sandbox.run_redirected("2>&-", {"secrets", "list"}, here);
    EXPECT_EQ(denied.exit_code, 2);
    EXPECT_EQ(denied.out, "");
}

// ---------------------------------------------------------------- answers cut short

namespace {

const std::string kBodyHint = "response decode failed; verify gateway response envelope: ";
const std::string kTimeoutHint =
    "request timed out; consider increasing --timeout and verify upstream response latency: ";
const std::string kAuditWayOut =
    "; ask for fewer events with `--limit`, or a shorter window with `--from` and `--to`";
constexpr size_t kClientBodyCap = size_t{64} << 20;

// The bytes of a 2xx answer whose head promises more than follows.
platform_sim::Answer raw_reply(const std::string& bytes) {
    platform_sim::Answer a;
    a.raw_reply = bytes;
    return a;
}

// A signed-in sandbox on a stand-in of its own, so that answers stalled by
// one case hold none of another's workers.
struct Platform {
    Platform() {
        sb.write_cli_toml(profile_file(server.base_url(), "access_token = \"" + server.issue_access_token() + "\"\n"));
    }
    RunResult run(const std::vector<std::string>& args,
                  std::chrono::milliseconds time_limit = RunOptions{}.time_limit) const {
        std::vector<std::string> full = {"--workspace", "ws_1", "--trace-dump-file", trace().string()};
        full.insert(full.end(), args.begin(), args.end());
        RunOptions options;
        options.time_limit = time_limit;
        return sb.run(full, options);
    }
    fs::path trace() const { return sb.home() / "trace.jsonl"; }
    std::vector<cli::JsonValue> records() const {
        return fs::exists(trace()) ? json_lines(read_file(trace())) : std::vector<cli::JsonValue>{};
    }
    size_t sent_to(const std::string& method, const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.method == method && r.path() == path;
        return n;
    }

    platform_sim::Server server;
    Sandbox sb;
};

}  // namespace

TEST(ClientCutAnswers, A2xxWhoseBodyDidNotArriveWholeFailsTheCommand) {
    // The head of a success whose body is cut after 40 bytes.
    const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    const std::string part = R"({"items":[],"name":"only the start of it)";
    // Over the cap by one piece, sent as fast as it is read.
    const auto over_cap = std::make_shared<const std::string>(kClientBodyCap + 65536, ' ');

    struct Kind {
        std::string name;
        std::function<platform_sim::Answer()> answer;
        std::string hint;
        bool retried_for_get;          // a time-out: each GET attempt is answered so
        std::string timeout_secs;
        std::optional<std::string> text;  // the client's text, when fixed (over the cap)
        std::optional<std::string> only;  // the one command group it is tried with
    };
    const std::vector<Kind> kinds = {
        {"length not kept", [&] { return raw_reply(ok_head + "Content-Length: 5000\r\n\r\n" + part); }, kBodyHint,
         false, "30", std::nullopt, std::nullopt},
        {"chunk cut short",
         [&] { return raw_reply(ok_head + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + part); }, kBodyHint, false,
         "30", std::nullopt, std::nullopt},
        {"silence after the head",
         [] {
             auto a = platform_sim::json_answer(200, R"({"items":[],"name":"late"})");
             a.body_delay = std::chrono::seconds(60);
             return a;
         },
         kTimeoutHint, true, "1", std::nullopt, std::nullopt},
        {"announced over the cap",
         [&] { return raw_reply(ok_head + "Content-Length: " + std::to_string(kClientBodyCap + 1) + "\r\n\r\n" + part); },
         kBodyHint, false, "30", "response body is larger than 64 MiB", std::nullopt},
        // A large audit export, the answer that meets the cap in earnest. 64
        // MiB through the sanitizers on a busy machine: the time-out only
        // guards against a hang.
        {"streamed over the cap",
         [&] {
             platform_sim::Answer a;
             a.burst_body = over_cap;
             return a;
         },
         kBodyHint, false, "240", "response body is larger than 64 MiB", "audit"},
    };
    struct Command {
        std::vector<std::string> args;
        std::string method;
        std::string path;
        std::string way_out_over_cap = "";  // after the client's text
    };
    const std::vector<Command> commands = {
        {{"secrets", "list", "--app-id", "a1"}, "GET", "/v1/secrets/a1"},
        {{"audit", "--limit", "5"}, "POST", "/v1/audit/events/query", kAuditWayOut},
        {{"whoami"}, "GET", "/v1/me"},
        {{"secrets", "set", "--app-id", "a1", "A=1"}, "POST", "/v1/secrets"},
    };
    for (const auto& kind : kinds) {
        for (const auto& command : commands) {
            // audit's own time-out is 30 s whatever --timeout-secs says: its
            // silence is left to the other commands.
            if (kind.retried_for_get && command.args[0] == "audit") continue;
            if (kind.only && command.args[0] != *kind.only) continue;
            const std::string label = kind.name + ": " + describe(command.args);
            Platform p;
            const bool get = command.method == "GET";
            const size_t attempts = kind.retried_for_get && get ? 2 : 1;
            for (size_t i = 0; i < attempts; ++i) p.server.script(command.method, command.path, kind.answer());
            std::vector<std::string> args = {"--timeout-secs", kind.timeout_secs, "--retries", "1"};
            args.insert(args.end(), command.args.begin(), command.args.end());
            // Bounded by the command's own time-out, with room for a busy
            // machine: 64 MiB through the sanitizers took over 20 s there.
            RunResult r = p.run(args, std::chrono::seconds(std::stoi(kind.timeout_secs) + 60));

            EXPECT_EQ(r.exit_code, 1) << label << r.err;
            EXPECT_EQ(r.out, "") << label;
            EXPECT_EQ(p.sent_to(command.method, command.path), attempts) << label;
            const auto records = p.records();
            EXPECT_EQ(records.size(), attempts) << label;
            for (const auto& rec : records) {
                EXPECT_EQ(rec["outcome"], "error") << label;
                EXPECT_TRUE(rec["status"].is_null()) << label;
                EXPECT_TRUE(rec["details"].is_string()) << label;
            }
            if (records.empty() || !records.back()["details"].is_string()) continue;
            const std::string details = records.back()["details"].get<std::string>();
            EXPECT_FALSE(details.empty()) << label;
            if (kind.text) {
                EXPECT_EQ(details, *kind.text) << label;
            }
            const std::string way_out = kind.text ? command.way_out_over_cap : "";
            EXPECT_EQ(r.err, "error: " + kind.hint + details + way_out + "\n") << label;
        }
    }
}

TEST(ClientCutAnswers, NothingIsDecidedOnACutAnswer) {
    // A list of add-ons cut short says nothing of what exists: nothing is
    // created. A cut identity is no ground for a permission check.
    const std::string cut =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 900\r\n\r\n{\"items\":[";
    struct Row {
        std::vector<std::string> args;
        std::string cut_method;
        std::string cut_path;
        std::string never_sent;
    };
    const std::vector<Row> rows = {
        {{"addons", "apply", "--app-id", "shop", "--addon-type", "redis"}, "POST", "/v1/addons/list",
         "/v1/addons/create"},
        {{"rbac", "check", "--user-id", "u1", "--permission", "apps.read"}, "GET", "/v1/me", "/v1/roles/check"},
    };
    for (const auto& row : rows) {
        Platform p;
        p.server.script(row.cut_method, row.cut_path, raw_reply(cut));
        RunResult r = p.run(row.args);
        EXPECT_EQ(r.exit_code, 1) << describe(row.args) << r.err;
        EXPECT_EQ(r.out, "") << describe(row.args);
        EXPECT_EQ(r.err.rfind("error: " + kBodyHint, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(p.sent_to(row.cut_method, row.cut_path), 1u) << describe(row.args);
        EXPECT_EQ(p.sent_to("POST", row.never_sent), 0u) << describe(row.args);
        const auto records = p.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["outcome"], "error");
    }
}

TEST(ClientCutAnswers, EmptySuccessesAndCutRefusalsStandAsBefore) {
    // A 2xx that says it has no body has arrived whole.
    struct Row {
        std::string name;
        platform_sim::Answer answer;
        int status;
    };
    auto empty = [](int status) { return platform_sim::json_answer(status, ""); };
    const std::vector<Row> rows = {
        {"Content-Length: 0", empty(200), 200},
        {"204", empty(204), 204},
    };
    for (const auto& row : rows) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"whoami"}, {"secrets", "set", "--app-id", "a1", "A=1"}}) {
            Platform p;
            p.server.script(args[0] == "whoami" ? "GET" : "POST", args[0] == "whoami" ? "/v1/me" : "/v1/secrets",
                            row.answer);
            RunResult r = p.run(args);
            EXPECT_EQ(r.exit_code, 0) << row.name << r.err;
            EXPECT_EQ(r.out, args[0] == "whoami" ? "profile: default\n" : "app_id: a1\n") << row.name;
            const auto records = p.records();
            ASSERT_EQ(records.size(), 1u) << row.name;
            EXPECT_EQ(records[0]["outcome"], "response") << row.name;
            EXPECT_EQ(records[0]["status"], row.status) << row.name;
        }
    }

    // A refusal cut short: its status decides, as before.
    Platform p;
    p.server.script("GET", "/v1/me",
                    raw_reply("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 900\r\n\r\n{"));
    RunResult r = p.run({"--retries", "0", "whoami"});
    EXPECT_EQ(r.exit_code, 12) << r.err;
    EXPECT_EQ(r.err, std::string("error: ") + "not found: verify identifier and active profile context (status 404): \"\"\n");
    const auto records = p.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "response");
    EXPECT_EQ(records[0]["status"], 404);
}

// ---------------------------------------------------------------- redirects

namespace {

class ClientRedirects : public SignedIn {
protected:
    ClientRedirects() : SignedIn("workspace = \"ws1\"\n") {}
};

}  // namespace

// Where a redirect leads is judged by the address the request is sent to.
// The HTTP library passes over a Location line with nothing but blanks and
// controls in it and follows the next one; a guard reading the first line
// would take such an answer for one that stays on the platform.
TEST_F(ClientRedirects, ARedirectIsJudgedByTheAddressTheRequestGoesTo) {
    struct Command {
        std::vector<std::string> args;
        std::string method;
        std::string path;
        int status;
        std::function<platform_sim::Answer(const std::string& word)> answer;  // a success naming `word`
        std::string out;      // printed for the answer naming "moved"
        std::string failure;  // what the refusal is told under
    };
    auto lines = [](const std::string& word) {
        platform_sim::Answer a;
        a.stream_lines = {word + " line"};
        return a;
    };
    const std::vector<Command> commands = {
        {{"secrets", "set", "--app-id", "app1", "API_KEY=supersecretvalue"}, "POST", "/v1/secrets", 307,
         [](const std::string&) { return platform_sim::json_answer(200, "{}"); }, "app_id: app1\n", "request failed"},
        {{"--output", "json", "whoami"}, "GET", "/v1/me", 302,
         [](const std::string& word) {
             return platform_sim::json_answer(200, R"({"email":")" + word + R"(@example.test"})");
         },
         "{\n  \"email\": \"moved@example.test\",\n  \"profile\": \"default\"\n}\n", "request failed"},
        {{"logs", "--app-id", "app1", "--tail"}, "GET", "/v1/apps/logs/app1/stream", 302, lines, "moved line\n",
         "failed to open stream request"},
    };
    struct Head {
        std::string name;
        std::string locations;  // HERE: a path on the platform; AWAY: the other origin's address
        bool stays;             // the address libcurl takes is on the platform
    };
    const std::vector<Head> heads = {
        {"empty, then elsewhere", "Location:\r\nLocation: AWAY\r\n", false},
        {"blanks and controls, then elsewhere", "Location: \x0b\x0c \t\r\nLocation: AWAY\r\n", false},
        {"empty, then here", "Location:\r\nLocation: HERE\r\n", true},
        {"controls, then here in full", "Location:\x0b\r\nLocation: " + sim.base_url() + "HERE\r\n", true},
        {"here after controls, then elsewhere", "Location: \x0c\x0bHERE\r\nLocation: AWAY\r\n", true},
    };
    for (const Command& command : commands) {
        for (const Head& head : heads) {
            SCOPED_TRACE(describe(command.args) + head.name);
            platform_sim::Server elsewhere;  // another port: another origin
            elsewhere.script(command.method, "/stolen", command.answer("evil"));
            const std::string here = command.path + "/moved";
            std::string locations = head.locations;
            for (const auto& [word, by] : {std::pair{"AWAY", elsewhere.base_url() + "/stolen"}, {"HERE", here}})
                for (size_t at; (at = locations.find(word)) != std::string::npos;) locations.replace(at, 4, by);
            sim.clear_requests();
            sim.script(command.method, command.path,
                       raw_reply("HTTP/1.1 " + std::to_string(command.status) + " Moved\r\n" + locations +
                                 "Content-Length: 0\r\n\r\n"));
            if (head.stays) sim.script(command.method, here, command.answer("moved"));
            RunOptions bounded;
            bounded.time_limit = std::chrono::seconds(20);
            RunResult r = run(command.args, bounded);
            EXPECT_FALSE(r.timed_out);
            EXPECT_TRUE(elsewhere.requests().empty()) << "nothing reaches the other origin";
            const auto sent = sim.requests();
            if (!head.stays) {
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "error: " + command.failure + ": redirect to " + elsewhere.base_url() +
                                     " refused: only redirects within " + sim.base_url() + " are followed\n");
                EXPECT_EQ(sent.size(), 1u);
                continue;
            }
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, command.out);
            EXPECT_EQ(sent.size(), 2u);
            if (sent.size() != 2u) continue;
            EXPECT_EQ(sent[1].method, command.method);
            EXPECT_EQ(sent[1].path(), here);
            EXPECT_EQ(sent[1].body, sent[0].body);
        }
    }
}
