// The small TOML writer behind every file the program writes in TOML: keys in
// the order the caller gives, our own layout. Reading is toml++'s; its own
// formatter is never used (literal strings, inline arrays).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace cli::sys::toml_writer {

// A key as written: bare when it is made of A-Z a-z 0-9 _ -, else quoted.
std::string key(std::string_view name);
// A basic string in double quotes with the required escapes.
std::string string(std::string_view value);

// A document whose owner may fix some keys and keeps whatever else it held.
struct Document {
    // `key = "value"` lines written first, in this order.
    std::vector<std::pair<std::string, std::string>> strings;
    // Every other key and table (its keys named above are left out), laid
    // out as every project file is: in each table, keys ascending by bytes,
    // plain values first, then table sections, then array-of-tables
    // sections; an array of two or more elements one element a line,
    // indented four spaces, each followed by ","; tables inside arrays
    // inline; a table holding only tables gets no header of its own; one
    // blank line before each header. Comments and the old order are not kept.
    toml::table rest;
};

// The text of `doc`, ending in a line feed unless it is empty.
std::string render(Document doc);

}  // namespace cli::sys::toml_writer
