// Printing a command's shaped result on standard output: labelled rows in
// Table mode, the JSON document in the JSON modes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::output {

// (label, value) pairs, printed in order; labels may repeat.
using Rows = std::vector<std::pair<std::string, std::string>>;

// Table prints the rows (cells sanitised, status-like labels coloured) and
// ignores the payload; Json (pretty) and Jsonl (one line) print the payload
// without its top-level "path" member and ignore the rows.
Status print_payload(OutputMode mode, const Rows& rows, const JsonValue& payload);

}  // namespace cli::output
