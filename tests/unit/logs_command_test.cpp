// The logs record read from the command line.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "parser.hpp"

namespace {

using cli::commands::logs::LogsCommand;

cli::decl::Matches group_matches(const std::vector<std::string>& args) {
    auto parsed = cli::parser::parse(cli::CliArgs::command_definition(), args, "olvy 0.1.0", {});
    EXPECT_TRUE(parsed.matches) << parsed.err;
    return parsed.matches ? *parsed.matches->sub : cli::decl::Matches{};
}

}  // namespace

TEST(LogsCommandRecord, ReadFromTheCommandLine) {
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> app_id;
        std::optional<std::uint32_t> tail;
    };
    const std::vector<Row> rows = {
        {{"logs"}, std::nullopt, std::nullopt},
        {{"logs", "--app-id", " a b "}, " a b ", std::nullopt},
        {{"logs", "--app-id", ""}, "", std::nullopt},
        {{"logs", "--tail"}, std::nullopt, 0u},
        {{"logs", "--tail", "--app-id", "x"}, "x", 0u},
        {{"logs", "--tail=7", "--app-id=-x"}, "-x", 7u},
        {{"logs", "--tail", "4294967295"}, std::nullopt, 4294967295u},
    };
    for (const auto& row : rows) {
        auto parsed = cli::parser::parse(cli::CliArgs::command_definition(), row.args, "olvy 0.1.0", {});
        ASSERT_TRUE(parsed.matches) << parsed.err;
        auto args = cli::CliArgs::from_matches(*parsed.matches);
        ASSERT_TRUE(args);
        EXPECT_EQ(args->command.id, cli::GroupId::Logs);
        EXPECT_EQ(args->command.subcommand_name(), "");
        const auto& record = std::get<LogsCommand>(args->command.record);
        EXPECT_EQ(record.app_id, row.app_id) << row.args.back();
        EXPECT_EQ(record.tail, row.tail) << row.args.back();
    }
}

TEST(LogsCommandRecord, UpdatingKeepsWhatWasNotGiven) {
    LogsCommand record = cli::commands::logs::read(group_matches({"logs", "--app-id", "first", "--tail", "3"})).value();
    record.update_from(group_matches({"logs", "--tail"}));
    EXPECT_EQ(record.app_id, "first");
    EXPECT_EQ(record.tail, 0u);
    record.update_from(group_matches({"logs", "--app-id", "second"}));
    EXPECT_EQ(record.app_id, "second");
    EXPECT_EQ(record.tail, 0u);
}
