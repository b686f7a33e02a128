// The strict command-line rules, applied alike to every group's declarations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cli.hpp"
#include "parser.hpp"

namespace {

using cli::decl::CommandDecl;
using cli::decl::OptionDecl;
using cli::decl::PositionalDecl;
using cli::decl::ValueKind;

// Each option made here has the placeholder "V", which is why the messages expected further down
// read '--limit <V>' while the real options show names such as '--profile <PROFILE>'.
OptionDecl opt(const char* name, ValueKind kind = ValueKind::Text) { return cli::decl::value_option(name, "V", kind); }

// Carries no placeholder and no value kind, so messages about it print the bare name, as in "the
// argument '--all' cannot be used multiple times".
OptionDecl flag(const char* name) {
    OptionDecl o;
    o.name = name;
    o.flag = true;
    return o;
}

// The real top level, with one group replaced by a small tree of our own.
CommandDecl tree() {
    // Starting from the shipped definition keeps the real global options (--output,
    // --timeout-secs, --yes and so on) and the real groups. "tool" is appended beside them, so one
    // tree serves both the invented commands and tests such as HiddenGroupsRun.
    CommandDecl root = cli::CliArgs::command_definition();
    CommandDecl apps;
    apps.name = "tool";
    apps.about = "A tool";
    CommandDecl list;
    list.name = "list";
    list.about = "List things";
    // The unsigned and signed kinds sit side by side on purpose: "--limit -3" must fail, while
    // "--since=-3" must give -3.
    list.options.push_back(opt("--limit", ValueKind::U32));
    list.options.push_back(opt("--since", ValueKind::I64));
    OptionDecl scope = opt("--scope");
    // A list option may be repeated, and each occurrence contributes one value: "--scope a,b
    // --scope c" gives "a,b" and "c". Without this mark a second --scope would be refused as a
    // repeat.
    scope.list = true;
    list.options.push_back(scope);
    OptionDecl token = opt("--token");
    // Lets the next word be taken as the value even if it starts with "-", so "--token -abc"
    // parses where "--request-id -x" is refused.
    token.allow_hyphen = true;
    list.options.push_back(token);
    list.options.push_back(flag("--all"));
    CommandDecl get;
    get.name = "get";
    get.about = "Get one";
    // The cases below depend on ID being required: "tool get" alone must exit with 2.
    get.positionals.push_back(PositionalDecl{"ID", ValueKind::Text, true, false, ""});
    CommandDecl nested;
    nested.name = "policy";
    nested.about = "Policies";
    CommandDecl show;
    show.name = "show";
    show.about = "Show";
    // A third level of nesting. Because policy has a subcommand, "tool policy" on its own is a
    // usage error and "tool policy show" is the shortest form that parses.
    nested.subcommands.push_back(show);
    apps.subcommands = {list, get, nested};
    root.subcommands.push_back(apps);
    return root;
}

// Takes the words after the program name and builds a new tree for each call. The third argument
// is the text --version prints, and the empty style leaves both output and errors without colour.
cli::parser::Outcome parse(std::vector<std::string> args) {
    return cli::parser::parse(tree(), args, "olvy 0.1.0", {});
}

struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: parse succeeds
};

class ParserExit : public ::testing::TestWithParam<Case> {};

// Success is the one outcome that carries matches. Help and version exit with 0 but have no
// matches either, so -1 and 0 are different expectations here and must not be merged.
TEST_P(ParserExit, ExitCode) {
    auto r = parse(GetParam().args);
    if (GetParam().exit_code < 0) {
        EXPECT_TRUE(r.matches.has_value()) << r.err;
    } else {
        EXPECT_FALSE(r.matches.has_value());
        EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
        // A usage error has to leave the output text empty, since its message belongs in err. The
        // check is skipped for exit code 0, where help and version put their text in out.
        if (GetParam().exit_code == 2) {
            EXPECT_EQ(r.out, "");
        }
    }
}

// Range cases sit on the edges: 18446744073709551616 is 2^64, one more than 64 unsigned bits hold,
// and 4294967295 is the largest 32-bit value, so it passes while 4294967296 fails. "--since=-3"
// passes and "--since -3" does not although the kind is signed, because the refusal comes from how
// the value is written, not from its range. Each case is parsed on its own, so their order does
// not matter.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParserExit,
    ::testing::Values(
        // Only --output may follow the group, at any depth, once.
        Case{{"tool", "list", "--output", "json"}, -1}, Case{{"--output", "json", "tool", "list"}, -1},
        Case{{"tool", "list", "--profile", "p"}, 2}, Case{{"--profile", "p", "tool", "list"}, -1},
        Case{{"--output", "json", "tool", "list", "--output", "table"}, 2},
        Case{{"--output", "JSON", "tool", "list"}, 2}, Case{{"--output", "yaml", "tool", "list"}, 2},
        // Unsigned values: decimal digits only, in range.
        Case{{"--timeout-secs", "-1", "tool", "list"}, 2}, Case{{"--timeout-secs=-1", "tool", "list"}, 2},
        Case{{"--timeout-secs", "1.5", "tool", "list"}, 2}, Case{{"--timeout-secs", "0x10", "tool", "list"}, 2},
        Case{{"--timeout-secs", "", "tool", "list"}, 2}, Case{{"--timeout-secs", " 5", "tool", "list"}, 2},
        Case{{"--timeout-secs", "18446744073709551616", "tool", "list"}, 2},
        Case{{"--timeout-secs", "0", "tool", "list"}, -1},
        Case{{"--retries", "4294967296", "tool", "list"}, 2}, Case{{"--retries", "4294967295", "tool", "list"}, -1},
        Case{{"tool", "list", "--limit", "-3"}, 2}, Case{{"tool", "list", "--since=-3"}, -1},
        Case{{"tool", "list", "--since", "-3"}, 2},
        // A single option or flag given twice.
        Case{{"--yes", "--yes", "tool", "list"}, 2}, Case{{"--yes=false", "tool", "list"}, 2},
        Case{{"--profile", "a", "--profile", "b", "tool", "list"}, 2},
        Case{{"tool", "list", "--all", "--all"}, 2}, Case{{"tool", "list", "--limit", "1", "--limit", "2"}, 2},
        // Values beginning with "-" only when joined or allowed.
        Case{{"--request-id", "-x", "tool", "list"}, 2}, Case{{"--request-id", "--yes", "tool", "list"}, 2},
        Case{{"--request-id=-x", "tool", "list"}, -1}, Case{{"tool", "list", "--token", "-abc"}, -1},
        // Positionals beginning with "-" only after "--".
        Case{{"tool", "get", "-x"}, 2}, Case{{"tool", "get", "--", "-x"}, -1}, Case{{"tool", "get"}, 2},
        // true|false only.
        Case{{"--telemetry", "tool", "list"}, 2}, Case{{"--telemetry", "yes", "tool", "list"}, 2},
        Case{{"--telemetry", "TRUE", "tool", "list"}, 2}, Case{{"--telemetry=false", "tool", "list"}, -1},
        // A list option takes one value per occurrence.
        Case{{"tool", "list", "--scope", "a", "b"}, 2},
        // Commands that have subcommands need one; help and version exit 0.
        Case{{}, 2}, Case{{"tool"}, 2}, Case{{"tool", "policy"}, 2}, Case{{"tool", "policy", "show"}, -1},
        Case{{"--version"}, 0}, Case{{"-h"}, 0}, Case{{"--help"}, 0}, Case{{"tool", "list", "--help"}, 0},
        Case{{"nope"}, 2}, Case{{"tool", "lst"}, 2}, Case{{"--bogus", "tool", "list"}, 2}));

TEST(Parser, ReadsValuesDefaultsAndGlobalsFromAnyDepth) {
    // The odd spellings are deliberate. "010" must be read as decimal 10, not octal 8, and "+7" as
    // 7. "--output" comes last, after the subcommand, to show that it is still recorded.
    auto r = parse({"--profile=", "--timeout-secs", "010", "--retries", "+7", "tool", "list", "--scope", "a,b",
                    "--scope", "c", "--since=-3", "--all", "--output", "jsonl"});
    // Stops the test here on failure, because the next line dereferences the matches.
    ASSERT_TRUE(r.matches) << r.err;
    const auto& m = *r.matches;
    EXPECT_EQ(m.text("--profile"), "");  // an empty joined value does not take the next word
    EXPECT_EQ(m.u64("--timeout-secs"), 10u);
    EXPECT_EQ(m.u32("--retries"), 7u);
    // Typed after "list", yet read from the root matches: a global option is stored at the top
    // whatever the depth at which it was written.
    EXPECT_EQ(m.text("--output"), "jsonl");
    // The matches form a chain, root to "tool" to "list". Both links are checked before the second
    // one is followed.
    ASSERT_TRUE(m.sub && m.sub->sub);
    const auto& list = *m.sub->sub;
    EXPECT_EQ(list.name, "list");
    // The comma is part of the value and does not split it, so two occurrences give two values,
    // not three.
    EXPECT_EQ(list.list("--scope"), (std::vector<std::string>{"a,b", "c"}));
    EXPECT_EQ(list.i64("--since"), -3);
    EXPECT_TRUE(list.flag("--all"));
    // An option that has no default and was not typed is absent, which differs from being present
    // with an empty value, as --profile is above.
    EXPECT_FALSE(list.has("--limit"));

    // This second line leaves the global options out, so the values read below are the declared
    // defaults: "table" and 30.
    auto plain = parse({"tool", "get", "--", "-x"});
    ASSERT_TRUE(plain.matches);
    EXPECT_EQ(plain.matches->text("--output"), "table");
    EXPECT_EQ(plain.matches->u64("--timeout-secs"), 30u);
    // A positional is read by its declared name, just like an option. The "--" is consumed, so it
    // does not appear in the value.
    EXPECT_EQ(plain.matches->sub->sub->text("ID"), "-x");
}

TEST(Parser, HelpAndVersionTexts) {
    auto version = parse({"--version"});
    // The version text handed to the parser comes back unchanged with one newline added.
    EXPECT_EQ(version.out, "olvy 0.1.0\n");

    auto short_help = parse({"-h"});
    // rfind with position 0 can match nowhere but at the start, so this tests a prefix. The two
    // help flags must open with different descriptions, short for -h and long for --help.
    EXPECT_EQ(short_help.out.rfind("Olvy platform CLI\n", 0), 0u);
    auto long_help = parse({"--help"});
    EXPECT_EQ(long_help.out.rfind("Olvy operator CLI for workspace/app lifecycle, deploys, routes, logs, secrets, RBAC, "
                                  "and audit operations.\n",
                                  0),
              0u);
    // The two forms differ in their opening, but the examples, hints and hidden entries have to
    // agree, so one set of checks runs over both.
    for (const auto* h : {&short_help, &long_help}) {
        const std::string& text = h->out;
        EXPECT_NE(text.find("\nExamples:\n  olvy auth login\n"), std::string::npos);
        EXPECT_NE(text.find("  Need a user ID in this workspace? run: olvy rbac members-list\n"), std::string::npos);
        // Hidden groups and options stay out of the listing.
        EXPECT_EQ(text.find("  db "), std::string::npos);
        // Searched without surrounding blanks, so the word may not appear anywhere in the help,
        // not merely be missing as a row of the listing.
        EXPECT_EQ(text.find("studio"), std::string::npos);
        EXPECT_EQ(text.find("--environment"), std::string::npos);
        // Hidden does not mean refused: the exit-code cases above accept "--telemetry=false". What
        // is checked here is that the help does not mention it.
        EXPECT_EQ(text.find("--telemetry"), std::string::npos);
        EXPECT_EQ(text.find("--trace-dump-file"), std::string::npos);
        EXPECT_EQ(text.find("--debug"), std::string::npos);
        EXPECT_NE(text.find("[possible values: table, json, jsonl]"), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour off a console
    }

    // Without a command group, the help goes to standard error.
    auto bare = parse({});
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Usage: olvy"), std::string::npos);
    // The usage line must spell out the whole path to the command that lacks a subcommand, not
    // just the program name.
    auto group = parse({"tool", "policy"});
    EXPECT_NE(group.err.find("Usage: olvy tool policy"), std::string::npos);

    // The first field of the style colours out and the second colours err. Here only the first is
    // set; escape 32 is green and 0 resets it.
    auto colored = cli::parser::parse(tree(), {"-h"}, "olvy 0.1.0", {true, false});
    EXPECT_NE(colored.out.find("\x1b[32mCommands:\x1b[0m"), std::string::npos);
}

// The words of one example line: blanks separate them, and a pair of quotes
// keeps blanks inside a word, as a shell would read it.
std::vector<std::string> example_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: a line holding a, a pair of empty quotes and
    // b gives three words, the middle one empty. Testing word.empty() instead would lose it.
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        // Inside quotes only the same quote character is special, so blanks and the other kind of
        // quote are kept as text. Closing the quote does not end the word: a"b c"d becomes the
        // single word "ab cd".
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ') {
            // With several blanks in a row, the second finds in_word already false, so no empty
            // words are added.
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to push it. After a quote that is left open, the text
    // collected so far is pushed here as well.
    if (in_word) words.push_back(word);
    return words;
}

// What the help shows under "Examples:" is copied into terminals: every
// example must get past the parser as written.
TEST(ParserHelp, EveryExampleOfTheTopLevelHelpParses) {
    // Uses the outline, not the small tree of this file, so that the examples are checked against
    // the real commands.
    const auto root = cli::CliArgs::command_outline();
    auto help = cli::parser::parse(root, {"--help"}, "olvy 0.1.0", {});
    const std::string& text = help.out;
    const size_t head = text.find("\nExamples:\n");
    ASSERT_NE(head, std::string::npos) << text;
    size_t pos = head + std::string("\nExamples:\n").size();
    int examples = 0;
    // Example lines are indented by two blanks, and the first line that is not ends the block. The
    // size test must come first, since compare throws when pos lies beyond the end of the text.
    while (pos < text.size() && text.compare(pos, 2, "  ") == 0) {
        // When the last line has no newline, find gives npos and min turns that into the end of
        // the text.
        const size_t end = std::min(text.find('\n', pos), text.size());
        // Drops the two blanks of the indent: with pos 100 and end 118 the line is the 16
        // characters from 102 on.
        const std::string line = text.substr(pos + 2, end - pos - 2);
        // Steps over the newline. After an unterminated last line this is one past the end, which
        // the loop condition catches.
        pos = end + 1;
        std::vector<std::string> words = example_words(line);
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(words.front(), "olvy") << line;
        // The parser expects the words after the program name, so "olvy" is checked and then
        // removed.
        words.erase(words.begin());
        ++examples;
        auto parsed = cli::parser::parse(root, words, "olvy 0.1.0", {});
        EXPECT_NE(parsed.exit_code, 2) << line << "\n" << parsed.err;
        // Stricter than the exit code check above it, because an example that merely printed help
        // would exit with 0 but have no matches.
        ASSERT_TRUE(parsed.matches) << line << "\n" << parsed.err;
        // Parsing is only half of a run. Turning the matches into typed arguments can still refuse
        // them, so each example goes through that step too.
        auto args = cli::CliArgs::from_matches(*parsed.matches);
        EXPECT_TRUE(args) << line << ": " << (args ? "" : args.error().chain());
    }
    // Guards against a loop that ran over nothing: if the block's layout changed, the test would
    // otherwise pass without checking any example.
    EXPECT_GE(examples, 4) << text;
}

// A tip is given for a near miss at the top level and within a group, with the name in quotes. A
// word close to nothing, "zzzzzz", must get no tip at all.
TEST(Parser, SuggestsSimilarSubcommands) {
    EXPECT_NE(parse({"tol", "list"}).err.find("'tool'"), std::string::npos);
    EXPECT_NE(parse({"tool", "lst"}).err.find("'list'"), std::string::npos);
    EXPECT_EQ(parse({"zzzzzz"}).err.find("tip:"), std::string::npos);
}

// The groups missing from the help must still parse and convert. The check goes all the way to the
// command id, so a group that parsed but mapped to another command would fail.
TEST(Parser, HiddenGroupsRun) {
    const std::pair<const char*, const char*> rows[] = {{"db", "doctor"}, {"studio", "status"}, {"studio", "run-ui"}};
    for (const auto& [group, sub] : rows) {
        std::vector<std::string> argv = {group, sub};
        // This row alone gets further options; the other two are run with just the group and
        // subcommand.
        if (std::string(sub) == "run-ui") argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", "1", "--ui-dir", "d"});
        auto r = parse(argv);
        ASSERT_TRUE(r.matches) << r.err;
        auto args = cli::CliArgs::from_matches(*r.matches);
        ASSERT_TRUE(args);
        EXPECT_EQ(cli::group_name(args->command.id), std::string(group));
        EXPECT_EQ(args->command.subcommand_name(), sub);
    }
}

}  // namespace

// Compares the whole error text, not fragments, so wording, quoting and the closing hint are all
// fixed by these rows. Changing a message in the parser means changing its row here.
TEST(ParserMessages, RepeatsAndFlagValuesNameTheArgument) {
    struct Row {
        std::vector<std::string> args;
        std::string first_line;
    };
    // The wording follows the number of leftover words: "--limt 3" leaves two and reads "arguments
    // were", while "--sine=3" is one word and reads "argument was". For bad UTF-8, a stray byte
    // becomes one replacement character, and the cut-off sequence E2 82 becomes two, one per byte.
    // After "--" the word "--yes" is an ordinary leftover, so it does not get the message about
    // global options.
    const std::vector<Row> rows = {
        {{"tool", "list", "--limit", "1", "--limit=2"}, "error: the argument '--limit <V>' cannot be used multiple times"},
        {{"--profile", "a", "--profile", "b", "tool", "list"},
         "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
        {{"tool", "list", "--all", "--all"}, "error: the argument '--all' cannot be used multiple times"},
        {{"--yes=false", "tool", "list"}, "error: the flag '--yes' takes no value"},
        // "=true" and an empty joined value are values too.
        {{"--yes=true", "tool", "list"}, "error: the flag '--yes' takes no value"},
        {{"--yes=", "tool", "list"}, "error: the flag '--yes' takes no value"},
        {{"tool", "list", "--all=true"}, "error: the flag '--all' takes no value"},
        // An unknown option near one of the command's own.
        {{"tool", "list", "--limt", "3"},
         "error: The following arguments were not expected: --limt 3\n\n  tip: a similar argument exists: '--limit'"},
        {{"tool", "list", "--sine=3"},
         "error: The following argument was not expected: --sine=3\n\n  tip: a similar argument exists: '--since'"},
        {{"tool", "list", "--zzzzzz"}, "error: The following argument was not expected: --zzzzzz"},
        // Values must be UTF-8, shown with replacement characters.
        {{"tool", "list", "--token", "a\xFF"}, "error: --token: invalid value 'a\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"--profile=\xC3", "tool", "list"},
         "error: --profile: invalid value '\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"tool", "list", "--scope", "ok", "--scope", "\xE2\x82"},
         "error: --scope: invalid value '\xEF\xBF\xBD\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        // Leftover words are named in the order they were typed, whole.
        {{"tool", "list", "a", "b c", "d"}, "error: The following arguments were not expected: a b c d"},
        {{"tool", "policy", "show", "x"}, "error: The following argument was not expected: x"},
        // A global option other than --output written after the group.
        {{"tool", "list", "--yes"}, "error: unexpected argument '--yes' found (global options go before the command group)"},
        {{"tool", "list", "x", "--telemetry=true"},
         "error: unexpected argument '--telemetry' found (global options go before the command group)"},
        {{"tool", "get", "x", "--", "--yes"}, "error: The following argument was not expected: --yes"},
        // An option without its value.
        {{"--telemetry"}, "error: a value is required for '--telemetry <TELEMETRY>' but none was supplied"},
        {{"tool", "list", "--limit"}, "error: a value is required for '--limit <V>' but none was supplied"},
        // A required positional left out.
        {{"tool", "get"}, "error: the required argument '<ID>' was not provided"},
    };
    for (const auto& row : rows) {
        auto r = parse(row.args);
        EXPECT_EQ(r.exit_code, 2);
        // Despite its name, first_line may span several lines when a tip belongs to the message.
        // The blank line and the hint are the same for each row, so they are added here.
        EXPECT_EQ(r.err, row.first_line + "\n\nFor more information, try '--help'.\n");
    }
}

TEST(ParserMessages, RefusedValuesRedValidValuesGreenOnAConsole) {
    // Sets only the second field of the style, so errors are coloured as they would be on a
    // console while out stays plain.
    auto painted = [](std::vector<std::string> args) {
        return cli::parser::parse(tree(), args, "olvy 0.1.0", {false, true}).err;
    };
    // Red (31) marks "error:" and the refused word, green (32) the accepted ones. The option's
    // name and the punctuation stay uncoloured, and each coloured piece is reset before the next
    // begins.
    EXPECT_EQ(painted({"--output", "yaml", "tool", "list"}),
              "\x1b[31merror:\x1b[0m --output: invalid value '\x1b[31myaml\x1b[0m' (possible values: "
              "\x1b[32mtable\x1b[0m, \x1b[32mjson\x1b[0m, \x1b[32mjsonl\x1b[0m)\n\nFor more information, try '--help'.\n");
    EXPECT_NE(painted({"--telemetry", "maybe", "tool", "list"})
                  .find("'\x1b[31mmaybe\x1b[0m' (possible values: \x1b[32mtrue\x1b[0m, \x1b[32mfalse\x1b[0m)"),
              std::string::npos);
    EXPECT_NE(painted({"tool", "lst"}).find("a similar subcommand exists: '\x1b[32mlist\x1b[0m'"), std::string::npos);
    // Off a console the same texts are plain.
    EXPECT_EQ(parse({"--output", "yaml", "tool", "list"}).err.find('\x1b'), std::string::npos);
}

TEST(ParserHelp, SubcommandsListTheOptionAcceptedAtEveryDepth) {
    auto sub = parse({"tool", "list", "-h"});
    // The six blanks match the width of "  -h, ", so the long names line up whether or not an
    // option has a short form.
    EXPECT_NE(sub.out.find("      --limit <V>"), std::string::npos) << sub.out;
    // This row is the widest and sets the column for the descriptions: "--output <OUTPUT>" is 17
    // characters plus a gap of two, so in the help row below "--help", 6 characters, is followed
    // by 13 blanks.
    EXPECT_NE(sub.out.find("      --output <OUTPUT>  Output format [default: table] [possible values: table, json, jsonl]\n"),
              std::string::npos)
        << sub.out;
    // Only --output: the other global options are refused there.
    EXPECT_EQ(sub.out.find("--profile"), std::string::npos);
    // Without a long description there is one form of help only.
    EXPECT_NE(sub.out.find("  -h, --help             Print help\n"), std::string::npos) << sub.out;

    auto top = parse({"-h"});
    // At the top level --output is one of the command's own options. Finding it once and then
    // searching again from the next character shows that it is not listed a second time as
    // inherited.
    size_t first = top.out.find("--output <OUTPUT>");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(top.out.find("--output <OUTPUT>", first + 1), std::string::npos);
    // The top level has both a short and a long description, so its -h has to point to the longer
    // form. The subcommand above has one form and gets the plain "Print help".
    EXPECT_NE(top.out.find("Print help (see more with '--help')"), std::string::npos);
}

TEST(ParserHelp, OptionsPlaceholderOnlyWhenAnOptionIsListed) {
    // Shared by two rows: alone it must not bring "[OPTIONS]" into the usage line, and next to a
    // visible option it must not suppress it.
    OptionDecl hidden = opt("--secret");
    hidden.hidden = true;
    OptionDecl output = opt("--output");
    struct Row {
        const char* name;
        std::vector<OptionDecl> own;
        // These are pointers, so the options they point to must outlive the rendering. That is why
        // output is a local declared ahead of the rows.
        std::vector<const OptionDecl*> inherited;
        const char* usage;
    };
    const std::vector<Row> rows = {
        {"nothing but help", {}, {}, "Usage: olvy x\n"},
        {"a hidden option only", {hidden}, {}, "Usage: olvy x\n"},
        {"an option of its own", {hidden, opt("--limit")}, {}, "Usage: olvy x [OPTIONS]\n"},
        {"an option accepted at every depth", {}, {&output}, "Usage: olvy x [OPTIONS]\n"},
    };
    for (const auto& row : rows) {
        CommandDecl cmd;
        cmd.name = "x";
        cmd.options = row.own;
        // Calls the renderer directly instead of the parser, so the inherited options can be given
        // by hand and no real global option can affect the usage line.
        std::string help = cli::parser::render_help(cmd, "olvy x", false, false, false, row.inherited);
        // Cuts the text just after its first newline. If there were no newline, npos + 1 would
        // wrap to 0 and the empty result would fail the comparison.
        EXPECT_EQ(help.substr(0, help.find('\n') + 1), row.usage) << row.name << "\n" << help;
    }
}

namespace {

// A group with an option whose value may be left out, beside a plain one.
CommandDecl tree_with_optional_value() {
    CommandDecl root = cli::CliArgs::command_definition();
    CommandDecl group;
    group.name = "watch-tool";
    group.about = "Watches";
    group.options.push_back(opt("--name"));
    // The "0" is the value stored when --limit stands alone, so "--limit" and "--limit 0" read the
    // same. Leaving the option out is different: it is then absent.
    group.options.push_back(cli::decl::optional_value_option("--limit", "LIMIT", ValueKind::U32, "0", "Stop after N"));
    root.subcommands.push_back(group);
    return root;
}

}  // namespace

// Covers the three accepted spellings and what may follow a bare option. The delicate part is the
// next word: it is taken as the value when it is "3", but left alone when it is another option.
TEST(ParserOptionalValue, BareJoinedAndNextWordForms) {
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> limit;  // none: the option is absent
        std::optional<std::string> name;
    };
    const std::vector<Row> rows = {
        {{"watch-tool"}, std::nullopt, std::nullopt},
        {{"watch-tool", "--limit"}, "0", std::nullopt},
        {{"watch-tool", "--limit", "3"}, "3", std::nullopt},
        {{"watch-tool", "--limit=3"}, "3", std::nullopt},
        {{"watch-tool", "--limit", "010"}, "10", std::nullopt},
        // A following option is never taken as the value.
        {{"watch-tool", "--limit", "--name", "n"}, "0", "n"},
        {{"watch-tool", "--name", "n", "--limit"}, "0", "n"},
        {{"watch-tool", "--limit", "--output", "json"}, "0", std::nullopt},
        {{"watch-tool", "--limit", "4294967295"}, "4294967295", std::nullopt},
    };
    for (const auto& row : rows) {
        auto r = cli::parser::parse(tree_with_optional_value(), row.args, "olvy 0.1.0", {});
        ASSERT_TRUE(r.matches) << r.err;
        // One step down is enough, because this group has no subcommands and is itself the command
        // that runs.
        const auto& group = *r.matches->sub;
        if (row.limit) {
            // The expected text is converted to a number first, so the row for "010" can expect
            // "10". The largest row, 4294967295, still fits the 32-bit cast.
            EXPECT_EQ(group.u32("--limit"), static_cast<std::uint32_t>(std::stoul(*row.limit))) << row.args.back();
        } else {
            EXPECT_FALSE(group.has("--limit"));
        }
        // Compares two optionals, so an empty expectation requires --name to be absent and not
        // merely empty.
        EXPECT_EQ(group.text("--name"), row.name);
    }
}

TEST(ParserOptionalValue, RefusedValuesAndRepeatsAreUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::string first_line;
    };
    // Not a number, negative, fractional, empty and too large all share this one explanation.
    const std::string range = "(expected an integer from 0 to 4294967295)";
    // Two words starting with "-" end differently. After --limit, "-1" is taken as a value and
    // fails the range check, while after --name, "-x" is not taken and the message suggests
    // joining it. In "--limit --limit 2" the first one stands bare, so the second counts as a
    // repeat. In "--limit 1 2" only "1" is taken and "2" is left over.
    const std::vector<Row> rows = {
        {{"watch-tool", "--limit", "abc"}, "--limit: invalid value 'abc' " + range},
        {{"watch-tool", "--limit=-1"}, "--limit: invalid value '-1' " + range},
        {{"watch-tool", "--limit", "4294967296"}, "--limit: invalid value '4294967296' " + range},
        {{"watch-tool", "--limit", "1.5"}, "--limit: invalid value '1.5' " + range},
        // An empty word or an empty joined value is a value, not the bare form.
        {{"watch-tool", "--limit", ""}, "--limit: invalid value '' " + range},
        {{"watch-tool", "--limit="}, "--limit: invalid value '' " + range},
        {{"watch-tool", "--limit", "-1"}, "--limit: invalid value '-1' " + range},
        {{"watch-tool", "--name", "-x"},
         "a value is required for '--name <V>' but none was supplied (a value that begins with '-' must be joined: "
         "--name=-x)"},
        {{"watch-tool", "--limit", "--limit", "2"}, "the argument '--limit [<LIMIT>]' cannot be used multiple times"},
        {{"watch-tool", "--limit", "1", "2"}, "The following argument was not expected: 2"},
    };
    for (const auto& row : rows) {
        auto r = cli::parser::parse(tree_with_optional_value(), row.args, "olvy 0.1.0", {});
        EXPECT_FALSE(r.matches) << row.args.back();
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + row.first_line + "\n\nFor more information, try '--help'.\n") << row.args.back();
    }

    auto help = cli::parser::parse(tree_with_optional_value(), {"watch-tool", "-h"}, "olvy 0.1.0", {});
    // The square brackets tell the reader that the value may be left out; the plain option in the
    // next check has none.
    EXPECT_NE(help.out.find("      --limit [<LIMIT>]  Stop after N\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("      --name <V>\n"), std::string::npos) << help.out;
}

TEST(ParserValues, UnicodeIsRequiredUnlessTheOptionTakesAnyBytes) {
    CommandDecl root = cli::CliArgs::command_definition();
    CommandDecl group;
    group.name = "paths";
    group.about = "Paths";
    OptionDecl path = opt("--dir");
    // Switched off for --dir alone, so that the same invalid byte can be tried on this option and
    // on --name, which keeps the default.
    path.require_utf8 = false;
    group.options = {path, opt("--name")};
    root.subcommands.push_back(group);

    auto bytes = cli::parser::parse(root, {"paths", "--dir", "a\xFF/b", "--name", "n"}, "olvy 0.1.0", {});
    ASSERT_TRUE(bytes.matches) << bytes.err;
    // The bytes must come back exactly as given. Replacement characters are for messages, and here
    // they would name a different path.
    EXPECT_EQ(bytes.matches->sub->text("--dir"), "a\xFF/b");
    auto text = cli::parser::parse(root, {"paths", "--dir", "a", "--name", "n\xFF"}, "olvy 0.1.0", {});
    EXPECT_FALSE(text.matches);
    EXPECT_EQ(text.exit_code, 2);
}

// The list of values comes from the option's kind: the declaration spells out neither "true" nor
// "false", and the text option beside it gets no list.
TEST(ParserHelp, TrueFalseOptionsListTheirTwoValues) {
    CommandDecl cmd;
    cmd.name = "x";
    cmd.options = {opt("--enabled", ValueKind::BoolWord), opt("--name")};
    std::string help = cli::parser::render_help(cmd, "olvy x", false, false, false, {});
    EXPECT_NE(help.find("      --enabled <V>  [possible values: true, false]\n"), std::string::npos) << help;
    EXPECT_NE(help.find("      --name <V>\n"), std::string::npos) << help;
}

// Only the group the words name is built; a help flag before the group hides
// the name from that reading, and the whole tree is built again, so the help
// is still the chosen subcommand's.
TEST(Parser, GroupNamedAfterAHelpFlagStillGetsItsOwnHelp) {
    auto before = parse({"-h", "tool", "list"});
    auto after = parse({"tool", "list", "-h"});
    EXPECT_EQ(before.exit_code, 0);
    EXPECT_NE(before.out.find("List things"), std::string::npos) << before.out;
    // Comparing the two texts in full is the real check: the position of -h must not change a
    // single character of the help.
    EXPECT_EQ(before.out, after.out);
    // An ordinary error behind a global option and its value. "json" must not be mistaken for the
    // group, or the complaint about --limit would never be reached.
    auto bad = parse({"--output", "json", "tool", "list", "--limit", "x"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("--limit"), std::string::npos) << bad.err;
}

// A run parses against the outline, whose groups are built on first need;
// whatever the words, it must read them exactly as the whole definition does.
std::string dump(const cli::decl::Matches* m) {
    // Writes a chain of matches as one line, for example "[olvy] --yes=<true>[one][run]
    // --all=<true>", so two parses can be compared as strings and a failure shows both. The angle
    // brackets keep an empty value visible and separate the values of a repeated option.
    std::string s;
    // Follows sub from parent to subcommand and stops at the null that ends the chain. Passing
    // null gives an empty string.
    for (; m != nullptr; m = m->sub.get()) {
        s += "[" + m->name + "]";
        for (const auto& [k, vs] : m->values) {
            s += " " + k + "=";
            for (const auto& v : vs) s += "<" + v + ">";
        }
        for (const auto& w : m->words) s += " word<" + w + ">";
    }
    return s;
}

TEST(ParserOutline, ReadsEveryLineAsTheWholeDefinitionDoes) {
    // The rows carry no expected result, because the whole definition supplies it. A new row
    // therefore needs only its words; useful ones mix help flags, misspelt names, hyphen values
    // and global options in unusual places.
    const std::vector<std::vector<std::string>> table = {
        {"--version"},
        {"--help"},
        {},
        {"apps", "list"},
        {"--output", "json", "apps", "list", "--app", "a1"},
        {"apps", "list", "--output=jsonl", "--timeout-secs", "5"},
        {"--output", "yaml", "apps", "list"},
        {"-h", "secrets", "policy"},
        {"secrets", "policy", "upsert", "app_01", "KEY", "--max-versions", "10"},
        {"apps", "list", "auth"},
        {"apps", "bogus"},
        {"apps", "lst"},
        {"auth", "login", "--yes=1"},
        {"--yes", "whoami"},
        {"whoami", "--verbose=true"},
        {"logs", "--tail", "--output", "jsonl"},
        {"db", "agent", "start", "--token", "-abc"},
        {"db", "agent", "run", "--help"},
        {"studio", "status"},
        {"routes", "--", "-x"},
        {"config", "--app=", "show"},
        {"--app", "x", "--environment", "ship", "--source-path", "."},
        {"ship", "--source-path=."},
        {"audit", "--limit", "-1"},
        {"secrets", "get"},
    };
    cli::parser::Style style{false, false};
    for (const auto& args : table) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        // Both definitions are built anew for each row, so nothing built for one line can affect
        // the next.
        auto whole = cli::parser::parse(cli::CliArgs::command_definition(), args, "olvy 0.1.0", style);
        auto outline = cli::parser::parse(cli::CliArgs::command_outline(), args, "olvy 0.1.0", style);
        EXPECT_EQ(outline.exit_code, whole.exit_code) << line;
        EXPECT_EQ(outline.out, whole.out) << line;
        EXPECT_EQ(outline.err, whole.err) << line;
        // Stops before the comparison below if only one side has matches, since both are
        // dereferenced there.
        ASSERT_EQ(outline.matches.has_value(), whole.matches.has_value()) << line;
        if (whole.matches) {
            EXPECT_EQ(dump(&*outline.matches), dump(&*whole.matches)) << line;
        }
    }
}

// The point of the outline: a group's body is built only when the words
// reach it, and every body when the first reading guessed wrong.
TEST(ParserOutline, BuildsOnlyTheBodiesTheWordsReach) {
    // Counts how often each group's body is built. A name gets a key only when its body runs, so a
    // map without "two" proves that body was never asked for.
    std::map<std::string, int> built;
    CommandDecl root;
    root.name = "olvy";
    root.options.push_back(flag("--yes"));
    for (const char* name : {"one", "two"}) {
        // The shell holds just what a listing needs, the name and the description. Its subcommands
        // exist only in what the body returns.
        CommandDecl shell = cli::decl::command(name, "group");
        // Captures the counter by reference, so root must not be used once built is gone. The name
        // is copied, because the loop variable changes for the next group.
        shell.body = [&built, name] {
            ++built[name];
            CommandDecl body = cli::decl::command(name, "group");
            CommandDecl run = cli::decl::command("run", "run it");
            run.options.push_back(flag("--all"));
            body.subcommands.push_back(run);
            return body;
        };
        root.subcommands.push_back(shell);
    }
    // The flag before the group must be passed over to find "one". If it hid the group, both
    // bodies would be built and the count below would fail.
    auto parsed = cli::parser::parse(root, {"--yes", "one", "run", "--all"}, "v", {});
    ASSERT_TRUE(parsed.matches) << parsed.err;
    EXPECT_EQ(dump(&*parsed.matches), "[olvy] --yes=<true>[one][run] --all=<true>");
    EXPECT_EQ(built, (std::map<std::string, int>{{"one", 1}}));

    // The counts add up across parses of the same root, so they are cleared before each one.
    built.clear();
    auto help = cli::parser::parse(root, {"-h", "two", "run"}, "v", {});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("run it"), std::string::npos) << help.out;
    // With -h in front the first reading does not settle on "two", so both bodies are built. Each
    // must still be built once, not again for every reading.
    EXPECT_EQ(built, (std::map<std::string, int>{{"one", 1}, {"two", 1}}));

    built.clear();
    // The group is named plainly here, but its flag is given a value and the line is refused. An
    // error therefore also leads to both bodies being built, and "one" still counts once.
    auto joined = cli::parser::parse(root, {"one", "run", "--all=yes"}, "v", {});
    EXPECT_EQ(joined.exit_code, 2) << joined.err;
    EXPECT_EQ(built, (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
}
