// Turning platform responses into values or HttpErrors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace cli::client_error {

struct ErrorEnvelope {
    std::optional<std::string> service;
    std::optional<std::string> code;
    std::optional<std::string> message;
};

struct HttpError {
    std::uint16_t status = 0;
    const char* mapped_message = "";
    std::optional<ErrorEnvelope> envelope;
    JsonValue body;

    // The one-line form shown in the error chain.
    std::string display() const;
    // Type name and fields, for diagnostics.
    std::string debug() const;
};

// The fixed hint for a non-2xx status.
const char* mapped_message_for(std::uint16_t status);

// A 2xx body as JSON (a non-JSON body becomes a JSON string), else an error
// whose root is the HttpError.
CliResult<JsonValue> parse_response(std::uint16_t status, std::string body);

std::optional<ErrorEnvelope> parse_from_object(const JsonValue& value);

// Text as JSON, or nothing when it is not JSON. Values nested more than
// kMaxJsonDepth levels deep count as not JSON: copying or printing them
// would exhaust the stack.
inline constexpr int kMaxJsonDepth = 127;
std::optional<JsonValue> parse_json_text(std::string_view text);

}  // namespace cli::client_error
