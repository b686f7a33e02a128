// The apps record read from a command line, the shape of its declarations,
// and the lines the release choice offers.
#include <gtest/gtest.h>

#include <set>

#include "cli.hpp"
#include "commands/apps/run.hpp"
#include "commands/apps/types.hpp"
#include "json.hpp"
#include "parser.hpp"

namespace apt = cli::commands::apps_types;
using cli::JsonValue;

namespace {

// The brackets show where each argument begins and ends, so " a " and an empty argument can be
// told from their neighbours in a failure message.
std::string show_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "] ";
    return out;
}

}  // namespace

// The rows run through the full command definition and the conversion to typed records, then
// compare the group, the subcommand name and the record itself. For the nested context commands
// the reported name stays "context"; which of use, show or reset was typed is seen only in the
// record.
TEST(AppsCommandRecord, ReadFromTheCommandLine) {
    struct Row {
        std::vector<std::string> args;
        std::string name;
        apt::AppsSubcommand expect;
    };
    const std::uint64_t max = 18446744073709551615u;
    // Numbers are read as decimal whatever their leading zeros, so "007" is 7 and "010" is 10, not
    // octal 8. A limit of 0 is a given value and differs from an absent one. Options may come in
    // any order, as the second create row shows, and --output json leaves no trace in the record.
    const std::vector<Row> rows = {
        {{"apps", "list"}, "list", apt::List{}},
        {{"apps", "list", "--limit", "+5", "--offset", "007"}, "list", apt::List{5, 7}},
        {{"apps", "list", "--limit=010", "--offset", "0"}, "list", apt::List{10, 0}},
        {{"apps", "list", "--offset", "18446744073709551615", "--output", "json"}, "list", apt::List{std::nullopt, max}},
        {{"apps", "exists", "--app-id", "a"}, "exists", apt::Exists{"a"}},
        {{"apps", "show", "--app-id", ""}, "show", apt::Show{""}},
        {{"apps", "show"}, "show", apt::Show{}},
        {{"apps", "status", "--app-id", " a "}, "status", apt::Status{" a "}},
        {{"apps", "metadata", "--app-id=a"}, "metadata", apt::Metadata{"a"}},
        {{"apps", "create", "--name", "Shop"}, "create", apt::Create{"Shop", std::nullopt, std::nullopt}},
        {{"apps", "create", "--idempotency-key", " k ", "--app-id", "a", "--name", ""},
         "create",
         apt::Create{"", "a", " k "}},
        {{"apps", "suspend", "--app-id", "a"}, "suspend", apt::Suspend{"a"}},
        {{"apps", "resume"}, "resume", apt::Resume{}},
        {{"apps", "destroy", "--app-id", "a", "--route-id", "r", "--idempotency-key", "k"},
         "destroy",
         apt::Destroy{"a", "r", "k"}},
        {{"apps", "use", "--workspace-id", "w"}, "use", apt::Use{"w", std::nullopt}},
        {{"apps", "context", "use", "--app-id", "a"},
         "context",
         apt::Context{apt::ContextCommand{apt::ContextUse{std::nullopt, "a"}}}},
        {{"apps", "context", "show"}, "context", apt::Context{apt::ContextCommand{apt::ContextShow{}}}},
        {{"apps", "context", "reset"}, "context", apt::Context{apt::ContextCommand{apt::ContextReset{}}}},
        {{"apps", "history-query", "--app-id", "a", "--limit", "0"},
         "history-query",
         apt::HistoryQuery{"a", 0, std::nullopt}},
        {{"apps", "release-show", "--release-id", ""}, "release-show", apt::ReleaseShow{std::nullopt, ""}},
        {{"apps", "releases-list", "--offset", "3"}, "releases-list", apt::ReleasesList{std::nullopt, std::nullopt, 3}},
        {{"apps", "releases-history", "--app-id", "a", "--limit", "2", "--offset", "1"},
         "releases-history",
         apt::ReleasesHistory{"a", 2, 1}},
        {{"apps", "release-latest", "--app-id", "a"}, "release-latest", apt::ReleaseLatest{"a"}},
    };
    for (const auto& row : rows) {
        auto parsed = cli::parser::parse(cli::CliArgs::command_definition(), row.args, "olvy 0.1.0", {});
        // Both this check and the one after the conversion are fatal, because each result is
        // dereferenced straight afterwards.
        ASSERT_TRUE(parsed.matches) << show_args(row.args) << parsed.err;
        auto args = cli::CliArgs::from_matches(*parsed.matches);
        ASSERT_TRUE(args) << show_args(row.args);
        EXPECT_EQ(args->command.id, cli::GroupId::Apps);
        EXPECT_EQ(args->command.subcommand_name(), row.name) << show_args(row.args);
        const auto& record = std::get<apt::AppsCommand>(args->command.record);
        // The index names the wrong alternative when a subcommand is mixed up; the equality check
        // after it covers the fields as well.
        EXPECT_EQ(record.command.index(), row.expect.index()) << show_args(row.args);
        EXPECT_TRUE(record.command == row.expect) << show_args(row.args);
    }
}

// The declarations are compared by position, so the order of subcommands and of the options within
// them is part of what is checked. Adding, moving or hiding one means changing the table below
// too.
TEST(AppsCommandRecord, DeclaredTree) {
    struct Sub {
        const char* name;
        bool hidden;
        std::vector<std::string> options;
    };
    const std::vector<Sub> expect = {
        {"list", false, {"--limit", "--offset"}},
        {"exists", true, {"--app-id"}},
        {"show", false, {"--app-id"}},
        {"status", false, {"--app-id"}},
        {"metadata", true, {"--app-id"}},
        {"create", true, {"--name", "--app-id", "--idempotency-key"}},
        {"suspend", false, {"--app-id"}},
        {"resume", false, {"--app-id"}},
        {"destroy", false, {"--app-id", "--route-id", "--idempotency-key"}},
        {"use", true, {"--workspace-id", "--app-id"}},
        {"context", true, {}},
        {"history-query", true, {"--app-id", "--limit", "--offset"}},
        {"release-show", false, {"--app-id", "--release-id"}},
        {"releases-list", false, {"--app-id", "--limit", "--offset"}},
        {"releases-history", true, {"--app-id", "--limit", "--offset"}},
        {"release-latest", false, {"--app-id"}},
    };
    const cli::decl::CommandDecl tree = apt::declaration();
    EXPECT_TRUE(tree.options.empty());
    // Fatal, because the loop indexes both lists with the same counter and a shorter tree would be
    // read past its end.
    ASSERT_EQ(tree.subcommands.size(), expect.size());
    // Options named here must be declared as unsigned 64-bit numbers and all others as text, so a
    // new numeric option has to be added to this set.
    const std::set<std::string> counts = {"--limit", "--offset"};
    for (size_t i = 0; i < expect.size(); ++i) {
        const auto& sub = tree.subcommands[i];
        EXPECT_EQ(sub.name, expect[i].name);
        EXPECT_EQ(sub.hidden, expect[i].hidden) << sub.name;
        EXPECT_FALSE(sub.about.empty()) << sub.name;
        std::vector<std::string> names;
        for (const auto& o : sub.options) {
            names.push_back(o.name);
            // Long only, one value, no help text, nothing implied.
            EXPECT_FALSE(o.flag || o.list || o.required || o.hidden || o.global) << sub.name << " " << o.name;
            EXPECT_TRUE(o.help.empty() && !o.default_value && !o.bare_value) << sub.name << " " << o.name;
            EXPECT_EQ(o.kind, counts.count(o.name) ? cli::decl::ValueKind::U64 : cli::decl::ValueKind::Text) << o.name;
            // The expected placeholder is derived from the option name: "--app-id" loses its two
            // dashes, then becomes "APP_ID" through upper-casing and turning the dash into an
            // underscore.
            std::string value_name = o.name.substr(2);
            for (char& c : value_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
            EXPECT_EQ(o.value_name, value_name);
        }
        EXPECT_EQ(names, expect[i].options) << sub.name;
    }
    // Index 10 is the place of "context" in the table above. Inserting a subcommand before it
    // shifts this index, and the checks below would then look at the wrong entry.
    const auto& context = tree.subcommands[10];
    ASSERT_EQ(context.subcommands.size(), 3u);
    EXPECT_EQ(context.subcommands[0].name, "use");
    EXPECT_EQ(context.subcommands[0].options.size(), 2u);
    EXPECT_EQ(context.subcommands[1].name, "show");
    EXPECT_EQ(context.subcommands[2].name, "reset");
    for (const auto& sub : context.subcommands) EXPECT_FALSE(sub.hidden) << sub.name;
}

// The line shown for a release and the value returned for choosing it are checked on the same
// item, so both must agree on the id, including the "-" that stands in when there is none.
TEST(AppsReleaseChoice, LinesAndValues) {
    struct Row {
        std::string item;
        std::string line;
        std::string value;
    };
    // Only a non-negative integer counts as a sequence: 0 and 18446744073709551615 are shown,
    // while -1, 7.0 and "9" become "-". Text is neither trimmed nor replaced when empty, so an
    // empty state leaves the line ending in two spaces, and the id " r 1 " keeps its blanks in the
    // value. An item that is no object gives dashes throughout.
    const std::vector<Row> rows = {
        {R"({"release_id":"r-7","release_sequence":7,"release_state":"live"})", "r-7  rev=7  live", "r-7"},
        {R"({"release_sequence":-1})", "-  rev=-  -", "-"},
        {R"({"release_id":"r-8","release_sequence":7.0,"release_state":"old"})", "r-8  rev=-  old", "r-8"},
        {R"({"release_id":"r-9","release_sequence":"9"})", "r-9  rev=-  -", "r-9"},
        {R"({"release_id":"r-0","release_sequence":0})", "r-0  rev=0  -", "r-0"},
        {R"({"release_sequence":18446744073709551615})", "-  rev=18446744073709551615  -", "-"},
        {R"({"release_id":7,"release_state":null})", "-  rev=-  -", "-"},
        {R"({"release_id":" r 1 ","release_state":""})", " r 1   rev=-  ", " r 1 "},
        {R"("r-1")", "-  rev=-  -", "-"},
        {R"(null)", "-  rev=-  -", "-"},
    };
    for (const auto& row : rows) {
        const JsonValue item = JsonValue::parse(row.item);
        EXPECT_EQ(cli::commands::apps::release_line(item), row.line) << row.item;
        EXPECT_EQ(cli::commands::apps::release_choice(item), row.value) << row.item;
    }
}

// One rule for both groups' rows, not two copies of it.
TEST(AppsFieldValue, IsTheWorkspaceGroupsRule) {
    // Comparing addresses demands one and the same function under both names; a wrapper that
    // merely forwards the call would return equal text and still fail here.
    EXPECT_EQ(&cli::commands::apps::field_value, &cli::commands::workspace::field_value);
}
