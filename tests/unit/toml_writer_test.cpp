// The document writer: the owner's keys first, the rest carried through in
// a layout that stays valid TOML wherever the two meet.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "sys/toml_writer.hpp"

namespace {

using cli::sys::toml_writer::Document;
using cli::sys::toml_writer::render;

using Strings = std::vector<std::pair<std::string, std::string>>;

TEST(TomlDocument, LayoutWhereTheFixedKeysMeetTheRest) {
    struct Row {
        const char* title;
        Strings strings;
        std::string rest;  // TOML text of the carried part
        std::string expected;
    };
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
        const std::string text = render(Document{row.strings, toml::parse(row.rest)});
        EXPECT_EQ(text, row.expected) << row.title;
        // Whatever the layout, it reads back as the fixed keys over the rest.
        toml::table want = toml::parse(row.rest);
        for (const auto& [k, v] : row.strings) want.insert_or_assign(k, v);
        EXPECT_EQ(toml::parse(text), want) << row.title << ":\n" << text;
    }
}

}  // namespace
