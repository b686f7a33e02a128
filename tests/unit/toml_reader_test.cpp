// The nesting bound in front of toml++: where it passes and where it holds,
// and that no corner of TOML's syntax lets deep nesting slip past it.
#include <gtest/gtest.h>

#include <string>

#include "sys/toml_reader.hpp"

namespace {

using cli::sys::toml_reader::kMaxNesting;
using cli::sys::toml_reader::nesting_error;
using cli::sys::toml_reader::parse;

std::string dotted(int parts, const std::string& part = "a") {
    std::string out = part;
    for (int i = 1; i < parts; ++i) out += "." + part;
    return out;
}

std::string brackets(int depth, char open, char close, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), open) + inner + std::string(static_cast<size_t>(depth), close);
}

// Inline tables nested `depth` deep: {a = {a = ... {b = 1} ...}}.
std::string inline_tables(int depth) {
    std::string out;
    for (int i = 1; i < depth; ++i) out += "{a = ";
    out += "{b = 1}";
    for (int i = 1; i < depth; ++i) out += "}";
    return out;
}

const std::string kDeepHeader = "[" + dotted(kMaxNesting + 1) + "]\n";

std::string refusal(int line, int column) {
    return "tables and arrays nested more than 64 levels deep (line " + std::to_string(line) + ", column " +
           std::to_string(column) + ")";
}

TEST(TomlNesting, TheBoundForEachKindOfNesting) {
    struct Row {
        const char* title;
        std::string at_bound;      // accepted and parsed by toml++
        std::string past_bound;    // refused
        std::string where;         // the refusal's position
    };
    const Row rows[] = {
        {"table header", "[" + dotted(64) + "]\n", "[" + dotted(65) + "]\n", "(line 1, column 1)"},
        {"array of tables header", "[[" + dotted(63) + "]]\n", "[[" + dotted(64) + "]]\n", "(line 1, column 1)"},
        {"dotted key, its last part a value", dotted(65) + " = 1\n", dotted(66) + " = 1\n", "(line 1, column 1)"},
        {"key below a header", "[" + dotted(32) + "]\n" + dotted(33) + " = 1\n",
         "[" + dotted(32) + "]\n" + dotted(34) + " = 1\n", "(line 2, column 1)"},
        {"arrays", "x = " + brackets(64, '[', ']', "1") + "\n", "x = " + brackets(65, '[', ']', "1") + "\n",
         "(line 1, column 69)"},
        {"inline tables", "x = " + inline_tables(64) + "\n", "x = " + inline_tables(65) + "\n",
         "(line 1, column 325)"},
        {"arrays below a header", "[" + dotted(60) + "]\nx = [[[[1]]]]\n", "[" + dotted(60) + "]\nx = [[[[[1]]]]]\n",
         "(line 2, column 9)"},
        {"dotted keys inside inline tables", "x = {" + dotted(64) + " = 1}\n", "x = {" + dotted(65) + " = 1}\n",
         "(line 1, column 6)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(nesting_error(row.at_bound), std::nullopt) << row.title;
        auto parsed = parse(row.at_bound);
        EXPECT_TRUE(parsed.ok()) << row.title << ": " << (parsed.ok() ? "" : parsed.error().chain());

        auto refused = parse(row.past_bound);
        ASSERT_FALSE(refused.ok()) << row.title;
        EXPECT_EQ(refused.error().chain(), "tables and arrays nested more than 64 levels deep " + row.where)
            << row.title;
    }
}

// Fifty thousand parts in one header: refused at once, never handed on.
TEST(TomlNesting, AHugeHeaderIsRefusedWithoutCrashing) {
    const std::string text = "# config\n\n[" + dotted(50000) + "]\nk = 1\n";
    auto parsed = parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().chain(), refusal(3, 1));
    EXPECT_EQ(nesting_error("x = " + std::string(100000, '[')), refusal(1, 69));
}

// Strings, comments and the odd spellings of TOML must neither hide a deep
// header nor make an ordinary file look deep.
TEST(TomlNesting, SyntaxThatMustNotMisleadTheCount) {
    const std::string ordinary = R"(# a comment with "quotes' and [brackets.a.b.c
title = "a \"quoted\" [string] with # inside"
path = 'C:\Users\[me]'
multi = """
line one [a.b.c.d
line "two" ""still""""
lit = '''
it's [x.y.z] and ''quotes'''''
dt = 1979-05-27 07:32:00Z
arr = [ 1, [2, 3], # comment ]
  { a.b = "c" }, ]
"quoted.key".plain . 'lit.key' = true
[ "table" . 'name' ]
inline = { x = 1, y = [ 'a', "b" ], z = { w = 2 } }
[[ fruits ]]
name = "apple"
)";
    EXPECT_EQ(nesting_error(ordinary), std::nullopt);
    ASSERT_TRUE(parse(ordinary).ok()) << parse(ordinary).error().chain();

    // Each prefix ends in a state a careless reading could get wrong; the
    // deep header after it must be found all the same.
    const std::string prefixes[] = {
        "s = \"a\\\"b\"\n",
        "s = 'a\\'\n",
        "s = \"\"\"\nx\"\"\"\"\"\n",
        "s = '''\n''it''s'''''\n",
        "# \"unclosed\n",
        "a = [\n  1, # ]\n  2,\n]\n",
        "t = { a = \"}\" }\n",
        "d = 1979-05-27 07:32:00Z # [\n",
        "k = 1\r\n",
    };
    for (const std::string& prefix : prefixes) {
        auto refused = parse(prefix + kDeepHeader);
        ASSERT_FALSE(refused.ok()) << prefix;
        EXPECT_NE(refused.error().chain().find("nested more than 64 levels deep"), std::string::npos)
            << prefix << refused.error().chain();
    }
}

// Below the bound, toml++'s own message and position come through.
TEST(TomlNesting, OtherFaultsKeepTheReadersMessage) {
    auto twice = parse("app = \"a\"\napp = \"b\"\n");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().chain(),
              "Error while parsing key-value pair: cannot redefine existing string 'app' (line 2, column 7)");
}

}  // namespace
