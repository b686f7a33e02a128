// Printing a raw platform response: in Table mode the caller's rows completed
// with counts and well-known fields of the response, in the JSON modes the
// response body alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "error.hpp"
#include "json.hpp"
#include "output/output.hpp"

namespace cli::commands::output_support {

// `payload` is the command's structured result; it is never printed.
// `status` is shown only when no row and no response member supplies one.
// With nothing to show, Table mode prints a green "✓ Done".
Status print_response_table(OutputMode mode, const JsonValue& payload, const JsonValue& response,
                            const output::Rows& rows, const std::optional<std::string>& status);

// Depth-first search for a scalar member named `key`: object members in key
// order, only the first five elements of each array. Strings come back
// unquoted, booleans and numbers as JSON text.
std::optional<std::string> find_key_value(const JsonValue& value, std::string_view key);

}  // namespace cli::commands::output_support
