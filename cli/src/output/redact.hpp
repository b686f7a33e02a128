// The printed form of one table cell: secret-looking keys hide their value,
// UTC timestamps are shown day first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli::output::redact {

inline constexpr const char* kRedacted = "[REDACTED]";

// Key tests ignore ASCII case. The value is returned byte for byte unless it
// is redacted or rewritten as a timestamp.
std::string sanitize_table_value(std::string_view key, std::string_view value);

// True when a cell under this key is always shown as "[REDACTED]".
bool is_secret_key(std::string_view key);

// "2024-03-05T07:08:09.123Z" -> "05/03/2024 07:08:09 UTC"; absent when the
// value does not have that shape.
std::optional<std::string> rewrite_timestamp(std::string_view value);

}  // namespace cli::output::redact
