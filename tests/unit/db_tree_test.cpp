// The `db` tree read into its records through the real top-level parser.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "commands/db/types.hpp"
#include "parsed_args.hpp"

namespace {

namespace db = cli::commands::db;

// Runs the arguments through the whole parser and copies out the `db` record. It returns a value,
// so a fatal ASSERT, which returns void, cannot be used.
db::DbCommand parsed(std::vector<std::string> args) {
    const cli::CliArgs read = testsupport::parsed_args(args);
    EXPECT_EQ(read.command.id, cli::GroupId::Db);
    const auto* command = std::get_if<db::DbCommand>(&read.command.record);
    // A record of another type gives a default command, so the caller never dereferences null.
    return command ? *command : db::DbCommand{};
}

// std::get throws when the command holds another subcommand, which fails the test, so the type
// asked for is itself a check.
template <class T>
T top(const db::DbCommand& c) {
    return std::get<T>(c.subcommand);
}

// Goes two levels down, first to the agent command and then to its own subcommand; a wrong type at
// either level throws.
template <class T>
T agent(const db::DbCommand& c) {
    return std::get<T>(std::get<db::DbAgentCommand>(c.subcommand).subcommand);
}

TEST(DbTree, DetectAndImportRecords) {
    auto plain = top<db::DbDetectCommand>(parsed({"db", "detect"}));
    EXPECT_FALSE(plain.with_test || plain.allow_secrets_read || plain.json);
    EXPECT_FALSE(plain.driver || plain.origin);

    // One option takes its value as the next argument and the other after "=", and both must read
    // alike.
    auto d = top<db::DbDetectCommand>(parsed({"db", "detect", "--driver", "postgres", "--origin=docker"}));
    EXPECT_EQ(d.driver, "postgres");
    EXPECT_EQ(d.origin, "docker");
    EXPECT_FALSE(d.with_test || d.allow_secrets_read || d.json);
    auto all = top<db::DbDetectCommand>(
        parsed({"db", "detect", "--json", "--with-test", "--allow-secrets-read", "--driver", "", "--output", "jsonl"}));
    EXPECT_TRUE(all.with_test && all.allow_secrets_read && all.json);
    EXPECT_EQ(all.driver, "");  // given empty is not absent

    auto none = top<db::DbImportCommand>(parsed({"db", "import"}));
    EXPECT_TRUE(none.ids.empty());
    EXPECT_FALSE(none.group);
    // Repeated ids gather in the order given. A value is taken whole: "a,c" is not split at its
    // comma and " " is not trimmed.
    auto i = top<db::DbImportCommand>(parsed({"db", "import", "--id", "b", "--from-detect", "--id=a,c", "--id", " ",
                                              "--group", "g", "--all", "--overwrite", "--non-interactive",
                                              "--allow-secrets-read"}));
    EXPECT_EQ(i.ids, (std::vector<std::string>{"b", "a,c", " "}));
    EXPECT_EQ(i.group, "g");
    EXPECT_TRUE(i.from_detect && i.all && i.overwrite && i.non_interactive && i.allow_secrets_read);

    // The name is that of the outer subcommand, so "agent stop" answers "agent".
    EXPECT_EQ(parsed({"db", "doctor"}).subcommand_name(), "doctor");
    EXPECT_EQ(parsed({"db", "agent", "stop"}).subcommand_name(), "agent");
}

TEST(DbTree, AgentRecords) {
    // These are the defaults when nothing is given.
    auto start = agent<db::DbAgentStartCommand>(parsed({"db", "agent", "start"}));
    EXPECT_EQ(start.host, "127.0.0.1");
    EXPECT_EQ(start.port, 4060);
    EXPECT_EQ(start.token_ttl, 0u);
    EXPECT_FALSE(start.allow_secrets_read);

    // The lifetime is the largest unsigned 64-bit number, so a signed or narrower type on the way
    // would refuse or change it. Port 0 is accepted as a value.
    auto edges = agent<db::DbAgentStartCommand>(parsed(
        {"db", "agent", "start", "--port", "0", "--token-ttl", "18446744073709551615", "--host", "::1", "--allow-secrets-read"}));
    EXPECT_EQ(edges.port, 0);
    EXPECT_EQ(edges.token_ttl, 18446744073709551615u);
    EXPECT_EQ(edges.host, "::1");
    EXPECT_TRUE(edges.allow_secrets_read);

    // 65535 is the highest port. The token begins with a hyphen and must still be taken as the
    // value of its option, not as an option.
    auto run = agent<db::DbAgentRunCommand>(parsed({"db", "agent", "run", "--host", "localhost", "--port", "65535",
                                                  "--token", "-abc-def", "--token-ttl", "60", "--started-at-epoch",
                                                  "1700000000"}));
    EXPECT_EQ(run.host, "localhost");
    EXPECT_EQ(run.port, 65535);
    EXPECT_EQ(run.token, "-abc-def");
    EXPECT_EQ(run.token_ttl, 60u);
    EXPECT_EQ(run.started_at_epoch, 1700000000u);
    EXPECT_FALSE(run.allow_secrets_read);

    // These two are checked by type alone: std::get inside the helper throws if the parser chose
    // another record.
    agent<db::DbAgentStatusCommand>(parsed({"db", "agent", "status"}));
    agent<db::DbAgentStopCommand>(parsed({"db", "agent", "stop"}));
}

// The matches are built by hand to reach the reader's own errors without the parser in front. The
// same object grows from step to step: no subcommand, an unknown one, then "agent run".
TEST(DbTree, ReaderRefusesWhatTheParserExcludes) {
    cli::decl::Matches group;
    group.name = "db";
    EXPECT_EQ(db::read(group).error().chain(), "a subcommand is required but one was not provided");
    group.sub = std::make_shared<cli::decl::Matches>();
    group.sub->name = "scan";
    EXPECT_EQ(db::read(group).error().chain(), "the subcommand 'scan' wasn't recognized");
    group.sub->name = "agent";
    group.sub->sub = std::make_shared<cli::decl::Matches>();
    group.sub->sub->name = "run";
    // The start time is the one value left out, and the error names it as "started_at_epoch"
    // without the dashes of the option.
    group.sub->sub->values = {{"--host", {"h"}}, {"--port", {"1"}}, {"--token", {"t"}}, {"--token-ttl", {"0"}}};
    EXPECT_EQ(db::read(group).error().chain(), "the following required argument was not provided: started_at_epoch");
}

}  // namespace
