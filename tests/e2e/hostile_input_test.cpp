// Files and answers written to harm the operator, through the real binary:
// TOML nested deep enough to exhaust the stack, and terminal escapes, line
// breaks and bidirectional controls in what a console shows. Table mode and
// error lines show such text cleaned; the JSON modes as received.
#include <gtest/gtest.h>

#include <filesystem>

#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "pty.hpp"
#include "run.hpp"

namespace {

namespace fs = std::filesystem;
using cli::JsonValue;
using testsupport::PtyOptions;
using testsupport::PtySession;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

std::string header(const std::string& first, int parts) {
    std::string h = "[" + first;
    for (int i = 1; i < parts; ++i) h += ".a";
    return h + "]\n";
}

class HostileInput : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(project()); }

    fs::path project() const { return sb.home() / "project"; }

    void sign_in() {
        auto tokens = sim.issue_tokens();
        sb.write_cli_toml("[profiles.default]\napi_base_url = \"" + sim.base_url() + "\"\naccess_token = \"" +
                          tokens.access_token + "\"\nrefresh_token = \"" + tokens.refresh_token + "\"\n");
    }

    RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--timeout-secs", "5", "--retries", "0"});
        RunOptions options;
        options.cwd = project();
        return sb.run(args, options);
    }

    // On a console, colour off so that any escape left is the program's fault.
    std::pair<int, std::string> console(std::vector<std::string> args,
                                        std::map<std::string, std::string> env = {{"NO_COLOR", ""}}) const {
        args.insert(args.begin(), {"--timeout-secs", "5", "--retries", "0"});
        PtyOptions options;
        options.cwd = project();
        options.env = std::move(env);
        PtySession s(sb, testsupport::olvy_binary(), args, options);
        const int code = s.wait_exit();
        return {code, s.output()};
    }

    Sandbox sb;
    platform_sim::Server sim;
};

// ------------------------------------------------------------ deep nesting

TEST_F(HostileInput, DeeplyNestedConfigurationEndsWithItsParseError) {
    for (int parts : {65, 50000}) {
        sb.write_cli_toml("[profiles.default]\n" + header("profiles", parts));
        RunResult r = run({"config", "show"});
        EXPECT_EQ(r.exit_code, 1) << "signal " << r.signal;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: failed to parse config at " + sb.cli_toml().string() +
                             ": tables and arrays nested more than 64 levels deep (line 2, column 1)\n");
    }
    sb.write_cli_toml("[profiles.default]\nlocale = \"de\"\n" + header("profiles", 64));
    RunResult at_bound = run({"config", "profile", "list"});
    EXPECT_EQ(at_bound.exit_code, 0) << at_bound.err;
}

// A repository's olvy.toml is read by every command run inside it.
TEST_F(HostileInput, DeeplyNestedProjectFileCountsAsNoFile) {
    sb.write_cli_toml("[profiles.default]\n");
    testsupport::write_file(project() / "olvy.toml", "workspace = \"ws_1\"\n" + header("a", 50000));
    RunResult deep = run({"config", "context", "show"});
    EXPECT_EQ(deep.exit_code, 0) << "signal " << deep.signal << "\n" << deep.err;
    EXPECT_EQ(deep.out, "profile: default\nworkspace: <unset>\napp: <unset>\nenvironment: <unset>\n");

    testsupport::write_file(project() / "olvy.toml", "workspace = \"ws_1\"\n" + header("a", 64));
    RunResult at_bound = run({"config", "context", "show"});
    EXPECT_EQ(at_bound.exit_code, 0) << at_bound.err;
    EXPECT_EQ(at_bound.out, "profile: default\nworkspace: ws_1\napp: <unset>\nenvironment: <unset>\n");
}

// ------------------------------------------------------------ escapes on a console

// A title sequence, colours, a forged line, a C1 CSI and a right-to-left override.
const std::string kHostileName = "\x1b]0;owned\x07" "Eve\x1b[31m\r\nerror: forged\xE2\x80\xAE";
const std::string kCleanName = "]0;ownedEveerror: forged";

TEST_F(HostileInput, WhoamiShowsAHostileNameCleanedInTableAndRawInJson) {
    sign_in();
    JsonValue me = {{"name", kHostileName}, {"email", "eve@example.com\xC2\x9B" "2J"}};
    for (int i = 0; i < 2; ++i) sim.script("GET", "/v1/me", platform_sim::json_answer(200, me.dump()));

    auto [code, shown] = console({"whoami"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shown, "profile: default\r\nname: " + kCleanName + "\r\nemail: eve@example.com2J\r\n");

    RunResult json = run({"--output", "json", "whoami"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    JsonValue printed = JsonValue::parse(json.out);
    EXPECT_EQ(printed["name"], kHostileName);
    EXPECT_EQ(printed["email"], "eve@example.com\xC2\x9B" "2J");
}

TEST_F(HostileInput, ARefusalsCodeAndMessageAreCleanedOnTheErrorLine) {
    sign_in();
    const std::string code_word = "no\x1b[2Jpe";
    const std::string message = "denied\r\nerror: forged\x1b]0;t\x07\xE2\x81\xA6";
    const std::string line =
        "error: forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions "
        "(status 403, service unknown, code nope): deniederror: forged]0;t";
    struct Row {
        std::map<std::string, std::string> env;
        std::string expected;
    } rows[] = {
        {{{"NO_COLOR", ""}}, line + "\r\n"},
        {{}, "\x1b[31m" + line + "\x1b[0m\r\n"},  // still red, nothing else
    };
    for (const Row& row : rows) {
        sim.script("GET", "/v1/me", platform_sim::error_answer(403, code_word, message));
        auto [code, shown] = console({"whoami"}, row.env);
        EXPECT_EQ(code, 11);
        EXPECT_EQ(shown, row.expected);
    }

    // The program's own line break survives; the platform's do not.
    sim.script("POST", "/v1/workspaces/update", platform_sim::error_answer(403, code_word, message));
    auto [code, shown] = console({"--workspace", "ws_1", "workspace", "update", "--name", "New"});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(shown, line + "\r\nrequired permission: workspaces.write\r\n");
}

// A sequence may end in a byte other than a letter; the words after it stay.
TEST_F(HostileInput, AMessagesWordsAfterAControlSequenceAreKept) {
    sign_in();
    sim.script("POST", "/v1/apps/list",
               platform_sim::json_answer(
                   400, R"({"message": "\u001b[1~important detail; \u001b[200~pasted words; \u001b[?2004hready"})"));
    RunResult r = run({"--workspace", "ws_1", "apps", "list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: request failed (status 400, service unknown, code unknown): "
              "important detail; pasted words; ready\n");
}

TEST_F(HostileInput, AProjectFilesHostileWorkspaceIsShownCleaned) {
    sign_in();
    testsupport::write_file(project() / "olvy.toml",
                            "workspace = \"ws\\u001b[2J\\u001b]0;x\\u0007\\r\\nerror: forged\\u202e_1\"\n");
    const std::string raw = "ws\x1b[2J\x1b]0;x\x07\r\nerror: forged\xE2\x80\xAE_1";
    const std::string clean = "ws]0;xerror: forged_1";

    auto [shown_code, shown] = console({"config", "context", "show"});
    EXPECT_EQ(shown_code, 0);
    EXPECT_EQ(shown, "profile: default\r\nworkspace: " + clean + "\r\napp: <unset>\r\nenvironment: <unset>\r\n");

    auto [missing_code, missing] = console({"workspace", "show"});
    EXPECT_EQ(missing_code, 1);
    EXPECT_EQ(missing, "error: workspace `" + clean + "` not found\r\n");

    RunResult json = run({"--output", "json", "config", "context", "show"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(JsonValue::parse(json.out)["workspace"], raw);
}

}  // namespace
