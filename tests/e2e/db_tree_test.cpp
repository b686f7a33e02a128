// The `db` tree through the real binary: what its help pages show, what the
// parser refuses before anything runs, and that the rest reaches the runner
// without a profile.
#include <gtest/gtest.h>

#include "run.hpp"

namespace {

using testsupport::Sandbox;

TEST(DbTreeBinary, HelpPages) {
    Sandbox sb;
    auto top = sb.run({"--help"});
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_EQ(top.out.find("  db "), std::string::npos);

    auto db = sb.run({"db", "--help"});
    EXPECT_EQ(db.exit_code, 0);
    EXPECT_NE(db.out.find("Local database discovery and agent commands"), std::string::npos);
    for (const char* sub : {"detect", "import", "doctor", "agent"})
        EXPECT_NE(db.out.find(std::string("  ") + sub), std::string::npos) << sub;

    auto agent = sb.run({"db", "agent", "--help"});
    EXPECT_EQ(agent.exit_code, 0);
    for (const char* sub : {"start", "status", "stop"})
        EXPECT_NE(agent.out.find(std::string("  ") + sub), std::string::npos) << sub;
    EXPECT_EQ(agent.out.find("run"), std::string::npos);

    // A group alone shows its help as a usage error.
    for (std::vector<std::string> args : {std::vector<std::string>{"db"}, {"db", "agent"}}) {
        auto r = sb.run(args);
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: olvy db"), std::string::npos) << r.err;
    }
}

TEST(DbTreeBinary, UsageErrors) {
    Sandbox sb;
    const std::vector<std::string> run_rest = {"--token", "t", "--token-ttl", "0", "--started-at-epoch", "1"};
    auto agent_run = [&](std::vector<std::string> head, bool without_epoch = false) {
        std::vector<std::string> args = {"db", "agent", "run"};
        args.insert(args.end(), head.begin(), head.end());
        args.insert(args.end(), run_rest.begin(), run_rest.end() - (without_epoch ? 2 : 0));
        return args;
    };
    const std::vector<std::vector<std::string>> cases = {
        {"db", "agent", "start", "--port", "65536"},
        {"db", "agent", "start", "--port", "-1"},
        {"db", "agent", "start", "--port", "http"},
        {"db", "agent", "start", "--token-ttl", "-5"},
        {"db", "agent", "start", "--token-ttl", "18446744073709551616"},
        {"db", "agent", "start", "--host", "a", "--host", "b"},
        agent_run({"--host", "127.0.0.1", "--port", "1"}, true),
        agent_run({"--port", "1"}),
        agent_run({"--host", "-x", "--port", "1"}),
        {"db", "agent", "run", "--host", "h", "--port", "1", "--token", "t", "--token", "u", "--token-ttl", "0",
         "--started-at-epoch", "1"},
        {"db", "agent", "run", "--host", "h", "--port", "1", "--token", "t", "--token-ttl", "0",
         "--started-at-epoch", "-1"},
        {"db", "detect", "--json", "--json"},
        {"db", "detect", "--driver"},
        {"db", "detect", "--driver", "a", "--driver", "b"},
        {"db", "detect", "-j"},
        {"db", "import", "--group", "a", "--group", "b"},
        {"db", "import", "--all", "--all"},
        {"db", "doctor", "--json"},
        {"db", "agent", "status", "--port", "1"},
        {"db", "agent", "stop", "now"},
        {"db", "scan"},
        {"db", "agent", "restart"},
    };
    for (const auto& args : cases) {
        auto r = sb.run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
}

// What matters here is that the commands reach the runner on a machine that
// never signed in, and that a token beginning with "-" is taken as the token.
TEST(DbTreeBinary, ReachesTheRunnerWithoutAProfile) {
    Sandbox sb;
    auto import = sb.run({"--profile", "nobody", "db", "import"});
    EXPECT_EQ(import.exit_code, 1);
    EXPECT_EQ(import.err, "error: `olvy db import` currently supports only `--from-detect` mode\n");
    EXPECT_EQ(import.out, "");

    // The agent refuses an address off this machine before it serves.
    auto run = sb.run({"--profile", "nobody", "db", "agent", "run", "--host", "0.0.0.0", "--port", "0", "--token",
                       "-abc", "--token-ttl", "0", "--started-at-epoch", "5"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "error: failed to bind db agent to 0.0.0.0:0: `0.0.0.0` is not a loopback address\n");
    EXPECT_EQ(run.out, "");

    // The starters hand the token over in the environment instead; with
    // neither, the option is missing.
    const std::vector<std::string> no_token = {"db", "agent", "run", "--host", "0.0.0.0", "--port", "0",
                                               "--token-ttl", "0", "--started-at-epoch", "5"};
    testsupport::RunOptions given;
    given.env["OLVY_DB_AGENT_TOKEN"] = "-abc";
    auto from_env = sb.run(no_token, given);
    EXPECT_EQ(from_env.exit_code, 1);
    EXPECT_EQ(from_env.err, run.err);
    given.env["OLVY_DB_AGENT_TOKEN"] = "";
    for (const auto& options : {testsupport::RunOptions{}, given}) {
        auto missing = sb.run(no_token, options);
        EXPECT_EQ(missing.exit_code, 2);
        EXPECT_EQ(missing.err.rfind("error: the required argument '<--token>' was not provided\n", 0), 0u)
            << missing.err;
    }
}

// A half-edited cli.toml of a teammate stops neither group, and is left
// exactly as it was.
TEST(DbTreeBinary, BrokenConfigurationDoesNotStopTheGroup) {
    Sandbox sb;
    const std::string broken = "active_profile = \"default\"\n[profiles.default\napi_base_url = \n\xff";
    sb.write_cli_toml(broken);
    testsupport::TempDir no_docker;
    testsupport::RunOptions without_docker;
    without_docker.env["PATH"] = no_docker.path().string();
    auto db = sb.run({"db", "doctor"}, without_docker);
    EXPECT_EQ(db.exit_code, 0);
    EXPECT_EQ(db.err, "");
    EXPECT_NE(db.out.find("docker_available: false\n"), std::string::npos) << db.out;
    auto studio = sb.run({"studio", "status"});
    EXPECT_EQ(studio.err, "");
    EXPECT_EQ(studio.out, "status: not_running\nui_alive: false\nserver_alive: false\nagent_alive: false\n");
    EXPECT_EQ(sb.read_cli_toml(), broken);
    // Every other group still refuses it.
    auto other = sb.run({"config", "show"});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.err.find("cli.toml"), std::string::npos) << other.err;
}

}  // namespace
