// The options of `ship` through the real binary: the help listing, and the
// command lines refused before any configuration is read or request sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform_sim/sim.hpp"
#include "run.hpp"

using namespace testsupport;

// The listing is compared as one string, so a change of wording, order or padding anywhere in it
// fails the test. The description column starts two spaces after the longest option,
// `--deploy-wait-timeout-secs <DEPLOY_WAIT_TIMEOUT_SECS>`; a longer option would move the column
// on the other lines too.
TEST(ShipOptions, HelpListsTheSevenOptionsInOrder) {
    Sandbox sb;
    auto r = sb.run({"ship", "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Build source and deploy in a single step\n"
              "\n"
              "Usage: olvy ship [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --app <APP>                                            Application ID (falls back to olvy.toml "
              "when present)\n"
              "      --source-path <SOURCE_PATH>                            Source directory to build/deploy (default: "
              "current directory)\n"
              "      --git-sha <GIT_SHA>                                    Git SHA to attach to build/deploy metadata\n"
              "      --environment <ENVIRONMENT>                            Target environment (dev/staging/prod)\n"
              "      --poll-secs <POLL_SECS>                                Polling interval in seconds [default: 3]\n"
              "      --build-timeout-secs <BUILD_TIMEOUT_SECS>              Build wait timeout in seconds (0 = no "
              "timeout) [default: 0]\n"
              "      --deploy-wait-timeout-secs <DEPLOY_WAIT_TIMEOUT_SECS>  Deploy wait timeout in seconds (0 = no "
              "timeout) [default: 0]\n"
              "      --output <OUTPUT>                                      Output format [default: table] [possible "
              "values: table, json, jsonl]\n"
              "  -h, --help                                                 Print help (see a summary with '-h')\n");
}

TEST(ShipOptions, RefusedBeforeConfigurationOrRequest) {
    platform_sim::Server sim;
    // One home whose profile would reach the stand-in, one whose cli.toml
    // cannot even be read: neither may be touched.
    Sandbox signed_in;
    signed_in.write_cli_toml("[profiles.default]\napi_base_url = \"" + sim.base_url() + "\"\naccess_token = \"" +
                             sim.issue_access_token() + "\"\n");
    Sandbox unreadable;
    // A folder stands where the file should be, so reading it fails even for root, whom permission
    // bits would not stop.
    std::filesystem::create_directories(unreadable.cli_toml());

    const std::string tail = "\n\nFor more information, try '--help'.\n";
    // Builds the expected refusal, with the value echoed as typed. The upper bound is 2^64 - 1, so
    // 18446744073709551616 in the rows is the first value too large and must be refused, not
    // wrapped round to 0.
    auto invalid = [&](const std::string& option, const std::string& value) {
        return "error: " + option + ": invalid value '" + value +
               "' (expected an integer from 0 to 18446744073709551615)" + tail;
    };
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{"ship", "--poll-secs", "-1"}, invalid("--poll-secs", "-1")},
        {{"ship", "--poll-secs", "1.5"}, invalid("--poll-secs", "1.5")},
        {{"ship", "--poll-secs", "0x10"}, invalid("--poll-secs", "0x10")},
        {{"ship", "--poll-secs", "18446744073709551616"}, invalid("--poll-secs", "18446744073709551616")},
        {{"ship", "--build-timeout-secs=-5"}, invalid("--build-timeout-secs", "-5")},
        {{"ship", "--app", "a", "--app", "b"}, "error: the argument '--app <APP>' cannot be used multiple times" + tail},
        {{"ship", "--profile", "p"},
         "error: unexpected argument '--profile' found (global options go before the command group)" + tail},
    };
    // Running the same rows in both homes shows that a refusal does not depend on the
    // configuration: in `unreadable` a read would end in the config error tested at the end, with
    // exit code 1 instead of 2.
    for (const Sandbox* sb : {&signed_in, &unreadable}) {
        for (const auto& row : rows) {
            // The row with `--build-timeout-secs=-5` has two arguments, so a third is looked up
            // only when there is one.
            SCOPED_TRACE(row.args[1] + (row.args.size() > 2 ? " " + row.args[2] : ""));
            auto r = sb->run(row.args);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, row.err);
        }
    }
    EXPECT_TRUE(sim.requests().empty());

    // The same home is read as soon as the command line is right.
    auto accepted = unreadable.run({"ship", "--poll-secs", "0"});
    // Zero is a valid polling interval, so this run gets past the command line and stops at the
    // folder in place of cli.toml. The error is matched by its beginning (`rfind(..., 0)` gives 0
    // for a prefix); the rest is left open.
    EXPECT_EQ(accepted.exit_code, 1);
    EXPECT_EQ(accepted.err.rfind("error: failed to read config", 0), 0u) << accepted.err;
}
