// The small TOML writer behind every file the program writes in TOML: keys in
// the order the caller gives, our own layout. Reading is toml++'s.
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

// A document whose owner fixes some keys and keeps whatever else it held:
// the fixed keys come first in the owner's layout, then the rest as it was
// read. A further layout the owner fixes (a list it manages) becomes one
// more member here, written before the rest, so that there is one writer.
struct Document {
    // `key = "value"` lines, in this order.
    std::vector<std::pair<std::string, std::string>> strings;
    // Every other top-level key and table, written by toml++ with basic
    // strings and flat tables; its keys named above are left out. Comments
    // and the old order are not kept.
    toml::table rest;
};

std::string render(Document doc);

}  // namespace cli::sys::toml_writer
