// The one way the program reads a TOML document. toml++ builds and tears
// down nested tables recursively, so a hostile file of a few hundred
// kilobytes (a header of 50,000 dotted parts) would exhaust the stack: such
// a document is refused before toml++ sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "error.hpp"

namespace cli::sys::toml_reader {

// Tables and arrays a value may sit in: every part of a header, every part
// of a dotted key but the last, every array and inline table opened.
inline constexpr int kMaxNesting = 64;

// Why the text nests too deeply, with the place where it passes the bound
// ("… (line L, column C)"); nothing when it does not. Text that is not valid
// TOML is judged only as far as it reads as TOML, since toml++ stops there.
std::optional<std::string> nesting_error(std::string_view text);

// The document, or the reason it cannot be read, with its line and column:
// the message that follows each file's own "failed to parse …".
CliResult<toml::table> parse(std::string_view text, std::string_view source_path = {});

}  // namespace cli::sys::toml_reader
