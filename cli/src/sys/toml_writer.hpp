// The small TOML writer behind every file the program writes in TOML: keys in
// the order the caller gives, our own layout. Reading is toml++'s.
#pragma once

#include <string>
#include <string_view>

namespace cli::sys::toml_writer {

// A key as written: bare when it is made of A-Z a-z 0-9 _ -, else quoted.
std::string key(std::string_view name);
// A basic string in double quotes with the required escapes.
std::string string(std::string_view value);

}  // namespace cli::sys::toml_writer
