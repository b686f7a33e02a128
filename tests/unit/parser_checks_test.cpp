// Value checks that every group gets from the parser: UTF-8 text unless an
// option opts out, a check of the group's own, and the difference between a
// command left bare (its help) and one given words but no subcommand.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "parser.hpp"

namespace {

using cli::decl::CommandDecl;
using cli::decl::OptionDecl;
using cli::decl::ValueKind;

CommandDecl checks_tree() {
    CommandDecl root = cli::CliArgs::command_definition();
    CommandDecl tool = cli::decl::command("tool", "A tool");
    CommandDecl put = cli::decl::command("put", "Put one");
    OptionDecl even = cli::decl::list_option("--even", "N", ValueKind::U32);
    even.check = [](const std::string& v) { return (v.back() - '0') % 2 == 0 ? "" : "must be even"; };
    OptionDecl word = cli::decl::value_option("--word", "WORD");
    word.check = [](const std::string& v) { return v.empty() ? "must not be empty" : ""; };
    OptionDecl path = cli::decl::value_option("--path", "PATH");
    path.require_utf8 = false;
    put.options = {even, word, path, cli::decl::value_option("--name", "NAME")};
    cli::decl::PositionalDecl rest = cli::decl::positional("REST", false);
    rest.list = true;
    put.positionals = {rest};
    CommandDecl nested = cli::decl::command("nested", "Nested");
    nested.options = {cli::decl::flag_option("--all")};
    nested.subcommands = {cli::decl::command("leaf", "Leaf")};
    tool.subcommands = {put, nested};
    root.subcommands.push_back(tool);
    return root;
}

cli::parser::Outcome parse_under_checks(const std::vector<std::string>& args) {
    return cli::parser::parse(checks_tree(), args, "olvy 0.1.0", {});
}

TEST(ParserChecks, RefusedValuesNameTheOptionAndTheReason) {
    struct Row {
        std::vector<std::string> args;
        std::string message;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {{"tool", "put", "--even", "4", "--even=10"}, ""},
        // The kind is checked before the group's check.
        {{"tool", "put", "--even", "x"}, "--even: invalid value 'x' (expected an integer from 0 to 4294967295)"},
        {{"tool", "put", "--even", "2", "--even", "3"}, "--even: invalid value '3' (must be even)"},
        {{"tool", "put", "--word", "w"}, ""},
        {{"tool", "put", "--word="}, "--word: invalid value '' (must not be empty)"},
        // Text must be UTF-8, shown with U+FFFD; the check never sees bad bytes.
        {{"tool", "put", "--name", "a\xFF"}, "--name: invalid value 'a\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"tool", "put", "--word", "\xC3"}, "--word: invalid value '\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"tool", "put", "x", "\xE2\x82"}, "REST: invalid value '\xEF\xBF\xBD\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"--profile", "p\xFF", "tool", "put"}, "--profile: invalid value 'p\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"tool", "put", "--name", "caf\xC3\xA9"}, ""},
        // An option that opts out takes any bytes.
        {{"tool", "put", "--path", "/tmp/\xFF\xFE"}, ""},
    };
    for (const auto& row : rows) {
        auto r = parse_under_checks(row.args);
        if (row.message.empty()) {
            EXPECT_TRUE(r.matches) << row.args.back() << r.err;
            continue;
        }
        EXPECT_FALSE(r.matches) << row.message;
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "error: " + row.message + "\n\nFor more information, try '--help'.\n");
    }
    auto bytes = parse_under_checks({"tool", "put", "--path", "/tmp/\xFF\xFE"});
    ASSERT_TRUE(bytes.matches);
    EXPECT_EQ(bytes.matches->sub->sub->text("--path"), "/tmp/\xFF\xFE");
}

TEST(ParserChecks, HelpOnlyWhenNothingFollowsTheCommand) {
    struct Row {
        std::vector<std::string> args;
        bool help;
    };
    const std::vector<Row> rows = {
        {{}, true},
        {{"--yes"}, false},
        {{"tool"}, true},
        {{"--output", "json", "tool"}, true},
        {{"tool", "--output", "json"}, false},
        {{"tool", "nested"}, true},
        {{"tool", "nested", "--all"}, false},
        {{"--yes", "tool", "nested"}, true},
    };
    for (const auto& row : rows) {
        auto r = parse_under_checks(row.args);
        EXPECT_FALSE(r.matches);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        if (row.help) {
            EXPECT_NE(r.err.find("Usage: olvy"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err,
                      "error: a subcommand is required but one was not provided\n\nFor more information, try "
                      "'--help'.\n");
        }
    }
    EXPECT_TRUE(parse_under_checks({"tool", "nested", "--all", "leaf"}).matches);
}

TEST(ParserChecks, WordsAfterTheSeparatorJoinAListOfPositionals) {
    auto r = parse_under_checks({"tool", "put", "a", "--", "-b", "--name", "", "put"});
    ASSERT_TRUE(r.matches) << r.err;
    const auto& put = *r.matches->sub->sub;
    EXPECT_EQ(put.list("REST"), (std::vector<std::string>{"a", "-b", "--name", "", "put"}));
    EXPECT_FALSE(put.has("--name"));
    // Without the separator a word that begins with "-" is no value.
    EXPECT_EQ(parse_under_checks({"tool", "put", "a", "-b"}).exit_code, 2);
}

// The parser marks some words as values with U+001F and strips the mark
// once; a typed word that begins with that byte keeps it, and is a value
// even when a "-" follows it.
TEST(ParserChecks, AWordThatBeginsWithTheMarkIsKeptWhole) {
    const std::string mark = "\x1f";
    struct Row {
        std::vector<std::string> args;
        std::string option;  // empty: the positionals
        std::vector<std::string> values;
    };
    const std::vector<Row> rows = {
        {{"tool", "put", "--name", mark + "s3cr3t"}, "--name", {mark + "s3cr3t"}},
        {{"tool", "put", "--name=" + mark + "s3cr3t"}, "--name", {mark + "s3cr3t"}},
        {{"tool", "put", "--name", mark + "-x"}, "--name", {mark + "-x"}},
        {{"tool", "put", "--name=" + mark + mark + "--yes"}, "--name", {mark + mark + "--yes"}},
        {{"tool", "put", "--path", mark}, "--path", {mark}},
        {{"--profile", mark + "p", "tool", "put"}, "--profile", {mark + "p"}},
        {{"tool", "put", mark + "-weird", "b"}, "", {mark + "-weird", "b"}},
        {{"tool", "put", "--", mark + "-weird"}, "", {mark + "-weird"}},
        // What the mark is for keeps its meaning.
        {{"tool", "put", "--name=-x"}, "--name", {"-x"}},
        {{"tool", "put", "--", "-weird"}, "", {"-weird"}},
        {{"tool", "put", "--name", ""}, "--name", {""}},
        {{"tool", "put", "--name="}, "--name", {""}},
    };
    for (const auto& row : rows) {
        auto r = parse_under_checks(row.args);
        ASSERT_TRUE(r.matches) << r.err;
        const auto& root = *r.matches;
        const auto& put = *root.sub->sub;
        const auto& holder = row.option == "--profile" ? root : put;
        EXPECT_EQ(holder.list(row.option.empty() ? "REST" : row.option), row.values) << row.args.back();
    }
    // Such a word is no switch either.
    auto not_a_switch = parse_under_checks({"tool", "put", "--name", "n", mark + "--all"});
    ASSERT_TRUE(not_a_switch.matches) << not_a_switch.err;
    EXPECT_EQ(not_a_switch.matches->sub->sub->list("REST"), std::vector<std::string>{mark + "--all"});
}

}  // namespace
