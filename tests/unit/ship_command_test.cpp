// The `ship` record as read back from real command lines.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "commands/ship/types.hpp"
#include "parser.hpp"

namespace {

using cli::commands::ship::ShipCommand;

// Checks how `ship` options turn into a record, by parsing argument lists with the real command
// definition and by handing hand-built matches to the reader. parse_ship carries out both stages,
// parsing and then reading, and returns the global arguments beside the `ship` record so that a
// test can tell options before the group from those after it.
struct Parsed {
    cli::CliArgs args;
    ShipCommand ship;
};

// Uses EXPECT with early returns because ASSERT cannot be used in a function that returns a value.
// After a failure the caller gets a default record.
Parsed parse_ship(const std::vector<std::string>& argv) {
    Parsed p;
    auto outcome = cli::parser::parse(cli::CliArgs::command_definition(), argv, "olvy test", {});
    EXPECT_TRUE(outcome.matches.has_value()) << outcome.err;
    if (!outcome.matches) return p;
    auto read = cli::CliArgs::from_matches(*outcome.matches);
    EXPECT_TRUE(read.ok()) << read.error().chain();
    if (!read.ok()) return p;
    p.args = *read;
    EXPECT_EQ(p.args.command.id, cli::GroupId::Ship);
    EXPECT_EQ(p.args.command.subcommand_name(), "");
    // Yields null if the record holds another command, so it is tested before the copy.
    const auto* ship = std::get_if<ShipCommand>(&p.args.command.record);
    EXPECT_NE(ship, nullptr);
    if (ship) p.ship = *ship;
    return p;
}

}  // namespace

TEST(ShipCommandRecord, DefaultsAndEveryOption) {
    Parsed bare = parse_ship({"ship"});
    EXPECT_EQ(bare.ship.app, std::nullopt);
    EXPECT_EQ(bare.ship.source_path, std::nullopt);
    EXPECT_EQ(bare.ship.git_sha, std::nullopt);
    EXPECT_EQ(bare.ship.environment, std::nullopt);
    EXPECT_EQ(bare.ship.poll_secs, 3u);
    EXPECT_EQ(bare.ship.build_timeout_secs, 0u);
    EXPECT_EQ(bare.ship.deploy_wait_timeout_secs, 0u);

    // Values no default gives, so a field left unread shows.
    Parsed full = parse_ship({"--app", "global-app", "--environment", "global-env", "ship", "--app", "shop",
                              "--source-path=", "--git-sha", "3f2a9c41", "--environment", "qa", "--poll-secs", "010",
                              "--build-timeout-secs", "60", "--deploy-wait-timeout-secs=18446744073709551615",
                              "--output", "json"});
    EXPECT_EQ(full.ship.app, "shop");
    // An equals sign with nothing after it gives a present, empty value, not an absent one.
    EXPECT_EQ(full.ship.source_path, "");
    EXPECT_EQ(full.ship.git_sha, "3f2a9c41");
    EXPECT_EQ(full.ship.environment, "qa");
    // A leading zero does not mean octal: "010" is ten, not eight.
    EXPECT_EQ(full.ship.poll_secs, 10u);
    EXPECT_EQ(full.ship.build_timeout_secs, 60u);
    // The largest 64-bit unsigned value has to survive without overflow.
    EXPECT_EQ(full.ship.deploy_wait_timeout_secs, 18446744073709551615u);
    // Before the group the same names are the global options.
    EXPECT_EQ(full.args.app, "global-app");
    EXPECT_EQ(full.args.environment, "global-env");
    EXPECT_EQ(full.args.output, cli::OutputMode::Json);

    Parsed spaced = parse_ship({"ship", "--app", " a b ", "--poll-secs", "0"});
    EXPECT_EQ(spaced.ship.app, " a b ");
    EXPECT_EQ(spaced.ship.poll_secs, 0u);
}

// Leaves out --build-timeout-secs, and the error names the field, with underscores.
TEST(ShipCommandRecord, NumbersMissingFromTheMatchesAreNamed) {
    cli::decl::Matches m;
    m.name = "ship";
    m.values["--poll-secs"] = {"3"};
    m.values["--deploy-wait-timeout-secs"] = {"0"};
    auto read = cli::commands::ship::read(m);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().chain(), "the following required argument was not provided: build_timeout_secs");
}
