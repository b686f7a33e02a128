// Base64 with the URL-safe alphabet ("-" and "_") and no "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli::sys::base64 {

std::string encode_url(std::string_view bytes);

// Strict: any "=", a character outside the alphabet, an impossible length
// or non-zero bits after the last whole byte gives nullopt.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace cli::sys::base64
