// The frame through the real binary: parsing, session checks, the
// authorization pre-check, telemetry records, the error line and exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "ports.hpp"
#include "run.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::Sandbox;
namespace fs = std::filesystem;

const char* kProfileWithToken =
    "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"http://127.0.0.1:9\"\naccess_token = \"tok\"\n";

const std::string kGatewayRefusedHint =
    "error: dependency unavailable: failed to connect to local gateway; verify API base URL and run ";

// A profile table line sending every request to a loopback port where
// nothing listens.
std::string closed_base_url_line() {
    return "api_base_url = \"http://127.0.0.1:" + std::to_string(testsupport::closed_port()) + "\"\n";
}

RunOptions telemetry_on(const Sandbox& sb) {
    RunOptions o;
    o.env["OLVY_CLI_TELEMETRY_ENABLED"] = "1";
    o.env["OLVY_CLI_METRICS_FILE"] = (sb.home() / "metrics.jsonl").string();
    return o;
}

std::vector<cli::JsonValue> records(const Sandbox& sb, const fs::path& file) {
    std::vector<cli::JsonValue> out;
    if (!fs::exists(file)) return out;
    std::string text = testsupport::read_file(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(cli::JsonValue::parse(text.substr(start, nl - start)));
        start = nl + 1;
    }
    (void)sb;
    return out;
}

TEST(Frame, ParserExitsLeaveNoRecordAndReadNoConfiguration) {
    Sandbox sb;
    sb.write_cli_toml("this is = = not toml");
    struct Case {
        std::vector<std::string> args;
        int code;
        bool help_on_stdout;
    } cases[] = {
        {{}, 2, false},
        {{"apps", "list", "--profile", "p"}, 2, false},
        {{"--output", "yaml", "apps"}, 2, false},
        {{"--telemetry"}, 2, false},
        {{"--version"}, 0, true},
        {{"-h"}, 0, true},
        {{"--help"}, 0, true},
    };
    for (const auto& c : cases) {
        auto r = sb.run(c.args, telemetry_on(sb));
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        if (c.help_on_stdout) {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.find("failed to parse config"), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(sb.home() / "metrics.jsonl"));

    EXPECT_EQ(sb.run({"--version"}).out, "olvy 0.1.0\n");
    auto bare = sb.run({});
    EXPECT_NE(bare.err.find("Usage: olvy"), std::string::npos);
    EXPECT_NE(bare.err.find("Examples:"), std::string::npos);
}

TEST(Frame, ConfigurationAndSessionFailuresLeaveNoRecord) {
    Sandbox sb;
    auto missing = sb.run({"apps", "list"}, telemetry_on(sb));
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "error: profile `default` not found; run `olvy config profile use default` or `olvy auth login` first\n");

    auto timeout = sb.run({"--timeout-secs", "0", "config", "show"}, telemetry_on(sb));
    EXPECT_EQ(timeout.err, "error: `--timeout` must be >= 1 second\n");
    EXPECT_EQ(timeout.exit_code, 1);

    sb.write_cli_toml("");
    auto broken = sb.run({"checks"}, telemetry_on(sb));
    EXPECT_EQ(broken.err,
              "error: failed to parse config at " + sb.cli_toml().string() + ": missing field `profiles`\n");
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_FALSE(fs::exists(sb.home() / "metrics.jsonl"));
}

// A refused API address is named by its host, never with the password it
// may carry.
TEST(Frame, RefusedApiAddressIsShownWithoutItsPassword) {
    struct Case {
        std::string url;
        std::string err;
    } cases[] = {
        {"http://ops:SECRETPW@127.0.0.1:99999",
         "error: invalid API base URL `http://127.0.0.1:99999` in profile config: invalid port number\n"},
        {"ftp://ops:SECRETPW@files.example.com/v1",
         "error: invalid API base URL scheme `ftp` for `ftp://files.example.com/v1` (expected http or https)\n"},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        sb.write_cli_toml("[profiles.default]\napi_base_url = \"" + c.url + "\"\naccess_token = \"tok\"\n");
        auto r = sb.run({"apps", "list"});
        EXPECT_EQ(r.err, c.err) << c.url;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ((r.out + r.err).find("SECRETPW"), std::string::npos);
    }
}

TEST(Frame, AuthorizationPrecheck) {
    Sandbox sb;
    sb.write_cli_toml("[profiles.default]\n" + closed_base_url_line() + "access_token = \"   \"\n");
    auto opts = telemetry_on(sb);
    opts.env["OLVY_ACCESS_TOKEN"] = "from-env";  // does not satisfy the pre-check
    // `ship` has options but no subcommands; `logs` takes none either.
    const std::vector<std::vector<std::string>> runs = {
        {"apps", "list"},  {"addons", "list"}, {"logs"},              {"secrets", "list"}, {"routes", "list"},
        {"audit"},         {"rbac", "roles-list"}, {"workspace", "list"}, {"ship"},
    };
    for (const auto& argv : runs) {
        auto r = sb.run(argv, opts);
        EXPECT_EQ(r.err, "error: authorization required: run `olvy auth login`\n") << argv[0];
        EXPECT_EQ(r.exit_code, 1);
    }
    auto recs = records(sb, sb.home() / "metrics.jsonl");
    ASSERT_EQ(recs.size(), 9u);
    EXPECT_EQ(recs[0]["command"], "apps");
    EXPECT_EQ(recs[0]["exit_code"], 1);
    EXPECT_EQ(recs[0]["success"], false);
    EXPECT_EQ(recs[0]["output_mode"], "table");

    // The exempt groups reach their runners.
    auto checks = sb.run({"--retries", "0", "checks"}, opts);
    EXPECT_EQ(checks.err.rfind(kGatewayRefusedHint, 0), 0u) << checks.err;
    EXPECT_EQ(checks.exit_code, 1);
    auto doctor = sb.run({"--retries", "0", "doctor"}, opts);
    EXPECT_EQ(doctor.err, "");
    EXPECT_EQ(doctor.exit_code, 0);
    auto profiles = sb.run({"config", "profile", "list"}, opts);
    EXPECT_EQ(profiles.exit_code, 0) << profiles.err;
    auto logout = sb.run({"auth", "logout"}, opts);
    EXPECT_EQ(logout.exit_code, 0) << logout.err;
}

TEST(Frame, TelemetryRecordShape) {
    Sandbox sb;
    sb.write_cli_toml(kProfileWithToken);
    auto opts = telemetry_on(sb);
    auto r = sb.run({"--output", "jsonl", "whoami"}, opts);
    EXPECT_EQ(r.exit_code, 1);
    std::string line = testsupport::read_file(sb.home() / "metrics.jsonl");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    auto rec = cli::JsonValue::parse(line);
    EXPECT_EQ(rec.size(), 5u);
    EXPECT_TRUE(rec["duration_ms"].is_number_integer());
    rec.erase("duration_ms");
    EXPECT_EQ(rec.dump(), R"({"command":"whoami","exit_code":1,"output_mode":"jsonl","success":false})");
    EXPECT_EQ(line.find(' '), std::string::npos);
}

// The process exits by the policy; the record only knows success or failure.
TEST(Frame, TelemetryRecordsOneWhateverTheExitCode) {
    platform_sim::Server server;
    Sandbox sb;
    auto tokens = server.issue_tokens();
    sb.write_cli_toml("[profiles.default]\napi_base_url = \"" + server.base_url() + "\"\naccess_token = \"" +
                      tokens.access_token + "\"\nrefresh_token = \"" + tokens.refresh_token + "\"\n");
    auto opts = telemetry_on(sb);
    struct Row {
        int status;
        int exit_code;
    };
    for (const Row& row : {Row{404, 12}, Row{401, 10}, Row{409, 13}}) {
        server.script("GET", "/v1/me", platform_sim::error_answer(row.status, "refused", "no"));
        auto r = sb.run({"--retries", "0", "auth", "whoami"}, opts);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    }
    server.script("GET", "/v1/me", platform_sim::json_answer(200, R"({"name":"Ada"})"));
    EXPECT_EQ(sb.run({"whoami"}, opts).exit_code, 0);

    auto recs = records(sb, sb.home() / "metrics.jsonl");
    ASSERT_EQ(recs.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i]["command"], "auth");
        EXPECT_EQ(recs[i]["exit_code"], 1);
        EXPECT_EQ(recs[i]["success"], false);
    }
    EXPECT_EQ(recs[3]["command"], "whoami");
    EXPECT_EQ(recs[3]["exit_code"], 0);
    EXPECT_EQ(recs[3]["success"], true);
}

TEST(Frame, TelemetrySwitchAndFile) {
    struct Case {
        std::vector<std::string> pre;
        std::optional<std::string> env;
        std::optional<bool> profile;
        bool expect;
    } cases[] = {
        {{"--telemetry", "false"}, "1", true, false},
        {{"--telemetry=true"}, {}, false, true},
        {{}, " YES ", {}, true},
        {{}, "off", true, false},
        {{}, "enabled", true, true},   // undecided: the profile decides
        {{}, "enabled", {}, false},
        {{}, "", true, true},
        {{}, {}, {}, false},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        std::string toml = "[profiles.default]\n" + closed_base_url_line();
        if (c.profile) toml += std::string("telemetry_enabled = ") + (*c.profile ? "true" : "false") + "\n";
        sb.write_cli_toml(toml);
        RunOptions o;
        if (c.env) o.env["OLVY_CLI_TELEMETRY_ENABLED"] = *c.env;
        auto args = c.pre;
        args.insert(args.end(), {"--retries", "0", "checks"});
        sb.run(args, o);
        EXPECT_EQ(fs::exists(sb.telemetry_file()), c.expect) << c.env.value_or("-");
    }

    // A file in a missing folder: the command runs as usual, nothing is created.
    Sandbox sb;
    sb.write_cli_toml("[profiles.default]\n" + closed_base_url_line() + "access_token = \"tok\"\n");
    RunOptions o;
    o.env["OLVY_CLI_TELEMETRY_ENABLED"] = "true";
    o.env["OLVY_CLI_METRICS_FILE"] = (sb.home() / "nope" / "m.jsonl").string();
    auto r = sb.run({"--retries", "0", "checks"}, o);
    EXPECT_EQ(r.err.rfind(kGatewayRefusedHint, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(sb.home() / "nope"));
    // Blanks only: the default file.
    o.env["OLVY_CLI_METRICS_FILE"] = "   ";
    sb.run({"--retries", "0", "checks"}, o);
    sb.run({"--retries", "0", "checks"}, o);
    EXPECT_EQ(records(sb, sb.telemetry_file()).size(), 2u);
}

// A reader that leaves early (`| true`) ends the run quietly with success;
// any other failed write is one error line and a failed run. The parser's
// own output (help, version) and a runner's results are decided alike.
TEST(Frame, FailedWritesToStandardOutput) {
    Sandbox sb;
    sb.write_cli_toml(kProfileWithToken);
    const std::string full_error = "error: failed to write to standard output: No space left on device (os error 28)\n";
    struct Case {
        std::vector<std::string> args;
        bool runner;  // leaves a telemetry record
    };
    const std::vector<Case> cases = {
        {{"--help"}, false}, {{"--version"}, false}, {{"config", "show"}, true}, {{"--output", "json", "config", "show"}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        fs::remove(sb.home() / "metrics.jsonl");
        RunOptions gone = telemetry_on(sb);
        gone.stdout_reader_gone = true;
        auto left = sb.run(c.args, gone);
        EXPECT_EQ(left.exit_code, 0);
        EXPECT_EQ(left.err, "");

        RunOptions full = telemetry_on(sb);
        full.stdout_file = "/dev/full";
        auto failed = sb.run(c.args, full);
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_EQ(failed.err, full_error);

        auto recs = records(sb, sb.home() / "metrics.jsonl");
        ASSERT_EQ(recs.size(), c.runner ? 2u : 0u);
        if (!c.runner) continue;
        EXPECT_EQ(recs[0]["success"], true);
        EXPECT_EQ(recs[0]["exit_code"], 0);
        EXPECT_EQ(recs[1]["success"], false);
        EXPECT_EQ(recs[1]["exit_code"], 1);
    }
}

TEST(Frame, HiddenOptionsAndGroupsWork) {
    Sandbox sb;
    sb.write_cli_toml(kProfileWithToken);
    auto r = sb.run({"--environment", "prod", "--debug", "--trace-dump-file", "t.jsonl", "--telemetry", "false",
                     "--detach", "--watch", "db", "import"});
    EXPECT_EQ(r.err, "error: `olvy db import` currently supports only `--from-detect` mode\n");
    // db and studio work on a machine that never signed in.
    Sandbox fresh;
    auto studio = fresh.run({"--profile", "nobody", "studio", "status"});
    EXPECT_EQ(studio.err, "");
    EXPECT_EQ(studio.exit_code, 0);
    EXPECT_EQ(studio.out, "status: not_running\nui_alive: false\nserver_alive: false\nagent_alive: false\n");
}

}  // namespace
