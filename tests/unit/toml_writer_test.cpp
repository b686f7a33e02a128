// The document writer: the owner's keys first, the rest carried through in
// a layout that stays valid TOML wherever the two meet.
#include <gtest/gtest.h>

#include <cmath>

#include <toml++/toml.h>

#include "sys/toml_writer.hpp"

namespace {

using cli::sys::toml_writer::Document;
using cli::sys::toml_writer::render;

using Strings = std::vector<std::pair<std::string, std::string>>;

// The fixed keys are a list of pairs, so they keep the order given, workspace before app, whereas
// the rest comes from a toml::table, which is sorted by key.
TEST(TomlDocument, LayoutWhereTheFixedKeysMeetTheRest) {
    struct Row {
        const char* title;
        Strings strings;
        std::string rest;  // TOML text of the carried part
        std::string expected;
    };
    // In the array row zone is a plain value and follows app directly; it has to come before the
    // first header, since below one it would belong to that table. Each header then gets one blank
    // line before it, except where it opens the text, as in the row with the rest alone.
    const Row rows[] = {
        {"nothing", {}, "", ""},
        {"fixed keys only, in the given order", {{"workspace", "w"}, {"app", "a"}, {"my key", "k"}}, "",
         "workspace = \"w\"\napp = \"a\"\n\"my key\" = \"k\"\n"},
        {"plain keys follow at once, tables after a blank line", {{"app", "a"}},
         "[t]\nx = 1\n[t.sub]\ny = 'lit'\n", "app = \"a\"\n\n[t]\nx = 1\n\n[t.sub]\ny = \"lit\"\n"},
        {"an array of tables after the plain keys", {{"app", "a"}},
         "zone = \"eu\"\n[[addons]]\nkind = \"redis\"\n[[addons]]\nkind = \"pg\"\n",
         "app = \"a\"\nzone = \"eu\"\n\n[[addons]]\nkind = \"redis\"\n\n[[addons]]\nkind = \"pg\"\n"},
        {"a rest key named like a fixed one is left out", {{"app", "new"}}, "app = \"old\"\nkeep = true\n",
         "app = \"new\"\nkeep = true\n"},
        {"rest alone", {}, "[t]\nx = 1\n", "[t]\nx = 1\n"},
        {"multi-line text becomes escapes", {}, "s = \"\"\"\none\ntwo\"\"\"\n", "s = \"one\\ntwo\"\n"},
    };
    for (const Row& row : rows) {
        // The exact text pins the layout; the comparison further down pins the meaning, so an
        // expected text that isn't equivalent TOML fails as well.
        const std::string text = render(Document{row.strings, toml::parse(row.rest)});
        EXPECT_EQ(text, row.expected) << row.title;
        // Whatever the layout, it reads back as the fixed keys over the rest.
        toml::table want = toml::parse(row.rest);
        // Overwriting mirrors the rule that a fixed key beats a carried one: with app = "old" in
        // the rest, a plain insert would keep "old" and the comparison would fail.
        for (const auto& [k, v] : row.strings) want.insert_or_assign(k, v);
        EXPECT_EQ(toml::parse(text), want) << row.title << ":\n" << text;
    }
}

}  // namespace

// The layout every key and table of a project file is written in, rule by
// rule: given the document as TOML text, the exact text written.
TEST(TomlDocument, LayoutRules) {
    // Each input goes through the parser first, so the writer sees only the parsed table, and the
    // source's order and spacing can't leak into the result.
    struct Row {
        const char* rule;
        std::string input;
        std::string expected;
    };
    // Byte order puts B (0x42) before _ (0x5F) before a (0x61). A table holding only other tables
    // needs no header, because [a.b] already implies a; an empty innermost table does need one, or
    // its key would vanish. Tables mixed with plain values can't be written as [[mix]] sections,
    // so they stay in braces on one line, and the array of two inside them isn't broken up as it
    // would be elsewhere.
    const Row rows[] = {
        {"keys ascend by bytes, upper case first", "b = 1\nB = 2\na = 3\n_ = 4\n", "B = 2\n_ = 4\na = 3\nb = 1\n"},
        {"an array of two elements, one a line",
         "addons = ['postgres', 'redis']\n",
         "addons = [\n    \"postgres\",\n    \"redis\",\n]\n"},
        {"an array of one or none stays on one line", "one = ['redis']\nnone = []\n",
         "none = []\none = [\"redis\"]\n"},
        {"arrays within arrays indent further",
         "m = [[1, 2], [3]]\n",
         "m = [\n    [\n        1,\n        2,\n    ],\n    [3],\n]\n"},
        {"an inline table becomes a section", "t = { b = 'x', a = 1 }\nk = true\n",
         "k = true\n\n[t]\na = 1\nb = \"x\"\n"},
        {"a table of tables alone has no header", "[a.b]\nx = 1\n[a.c]\ny = 2\n",
         "[a.b]\nx = 1\n\n[a.c]\ny = 2\n"},
        {"an empty table keeps its header", "[a]\n[a.b]\n", "[a.b]\n"},
        {"an array of tables, sections within it",
         "[[s]]\nn = 1\n[s.sub]\nv = 2\n[[s]]\nn = 3\n",
         "[[s]]\nn = 1\n\n[s.sub]\nv = 2\n\n[[s]]\nn = 3\n"},
        {"an array mixing tables with values stays inline",
         "mix = [1, { b = [1, 2], a = { c = 'x' } }]\n",
         "mix = [\n    1,\n    { a = { c = \"x\" }, b = [1, 2] },\n]\n"},
        {"an array of one table is a section", "[[one]]\nk = 'v'\n", "[[one]]\nk = \"v\"\n"},
        {"strings are basic, escaped", "s = 'a\"b\\c'\nt = \"\"\"\nline\ttab\\u0001\"\"\"\n",
         "s = \"a\\\"b\\\\c\"\nt = \"line\\ttab\\u0001\"\n"},
        {"keys outside A-Z a-z 0-9 _ - are quoted", "\"my key\" = 1\n\"caf\u00e9\" = 2\nok-key_1 = 3\n[\"sec tion\".x]\ny = 4\n",
         "\"caf\u00e9\" = 2\n\"my key\" = 1\nok-key_1 = 3\n\n[\"sec tion\".x]\ny = 4\n"},
        {"integers are decimal", "h = 0xFF\no = 0o17\nb = 0b11\nn = -1_000\n",
         "b = 3\nh = 255\nn = -1000\no = 15\n"},
        {"floats: shortest form, .0 kept, inf and nan",
         "a = 1.0\nb = 0.1\nc = 1e300\nd = -0.0\ne = inf\nf = -inf\nh = 2.50\n",
         "a = 1.0\nb = 0.1\nc = 1e+300\nd = -0.0\ne = inf\nf = -inf\nh = 2.5\n"},
        {"dates and times as RFC 3339",
         "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999-07:30\nc = 1979-05-27T07:32:00\nd = 1979-05-27\n"
         "e = 07:32:01.5\nf = 1979-05-27T07:32:00+00:00\n",
         "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999-07:30\nc = 1979-05-27T07:32:00\nd = 1979-05-27\n"
         "e = 07:32:01.5\nf = 1979-05-27T07:32:00Z\n"},
    };
    for (const Row& row : rows) {
        const toml::table doc = toml::parse(row.input);
        // The fixed keys are empty here, so the whole document passes through the carried part.
        const std::string text = render(Document{{}, doc});
        EXPECT_EQ(text, row.expected) << row.rule;
        // Equality is about values and not notation: 0xFF read back from 255 matches. It also
        // can't see the sign of -0.0, which equals 0.0, so that row relies on the text comparison
        // above.
        EXPECT_EQ(toml::parse(text), doc) << row.rule << ":\n" << text;
    }

    // NaN is unequal to itself as a double, so it is kept out of the table above and the value
    // read back is tested with std::isnan.
    const std::string nan_text = render(Document{{}, toml::parse("g = nan\n")});
    EXPECT_EQ(nan_text, "g = nan\n");
    EXPECT_TRUE(std::isnan(*toml::parse(nan_text)["g"].value<double>()));

    // Plain values, then every table section, then arrays of tables; each
    // group ascending, one blank line before each header and none at the start.
    toml::table groups;
    // The key m sorts after a and b yet must be written first: below [b] it would be read as b.m.
    // An array holding nothing but tables counts as an array of tables even with a single element,
    // so z becomes [[z]].
    groups.insert("z", toml::array{toml::table{{"q", 1}}});
    groups.insert("b", toml::table{{"y", 2}});
    groups.insert("a", toml::table{{"x", 1}});
    groups.insert("m", "plain");
    EXPECT_EQ(render(Document{{}, groups}), "m = \"plain\"\n\n[a]\nx = 1\n\n[b]\ny = 2\n\n[[z]]\nq = 1\n");
    groups.erase("m");
    // Searching backwards from position 0 can only match at the start, so this is a test for a
    // prefix: without m the text opens with the header and no blank line.
    EXPECT_EQ(render(Document{{}, groups}).rfind("[a]\n", 0), 0u);
    // The owner's keys come before all of these.
    EXPECT_EQ(render(Document{{{"workspace", "w"}}, groups}).rfind("workspace = \"w\"\n\n[a]\n", 0), 0u);
}

// A file with a bit of everything reads back as the same table, without its
// comment.
TEST(TomlDocument, RoundTrip) {
    // The inline table with another one inside it comes back as sections, and the literal string
    // as a basic one. Both change the text but not the parsed table, which is why the tables are
    // compared and not the texts.
    const std::string fixture =
        "# kept by hand\n"
        "app = \"shop-api\"  # trailing\n"
        "ratio = 0.25\n"
        "when = 2024-03-05T07:08:09.123+02:00\n"
        "\"odd key\" = 'value'\n"
        "addons = [\"postgres\", \"redis\", \"minio\"]\n"
        "inline = { port = 5432, tags = [\"a\", \"b\"], deep = { x = 1.5 } }\n"
        "\n"
        "[build]\n"
        "args = [\"--release\"]\n"
        "[build.env]\n"
        "MODE = \"fast\"\n"
        "\n"
        "[[hooks]]\n"
        "run = \"make\"\n"
        "[[hooks]]\n"
        "run = \"test\"\n"
        "when = 07:00:00\n";
    const toml::table doc = toml::parse(fixture);
    const std::string text = render(Document{{}, doc});
    // No string in the fixture contains a hash sign, so one found in the output could only come
    // from a comment.
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
    EXPECT_EQ(toml::parse(text), doc) << text;
    // Written again, the text does not change.
    EXPECT_EQ(render(Document{{}, toml::parse(text)}), text);
}
