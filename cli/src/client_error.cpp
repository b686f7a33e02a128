/*
 * Turns an HTTP status and body into either a JSON value or an error that carries the server's own
 * explanation. The body is parsed first, behind a nesting check made on the raw text, and the
 * status then decides whether the value is returned or wrapped. For a failure, the service, code
 * and message are looked for at the top level and then under "error". The two renderers at the end
 * read only what was stored then.
 */
#include "client_error.hpp"

#include "sys/text.hpp"

namespace cli::client_error {

// Returns string literals, so the pointer kept in HttpError stays valid however long the error
// lives.
const char* mapped_message_for(std::uint16_t status) {
    switch (status) {
        case 401: return "unauthorized: run `olvy auth login`";
        case 403: return "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions";
        case 404: return "not found: verify identifier and active profile context";
        case 409: return "conflict: resource state prevents this operation";
        case 429: return "rate limited: retry later";
        case 503: return "dependency unavailable: gateway or upstream service is currently unavailable";
        default: return "request failed";
    }
}

namespace {

// The first key decides: a present key with a non-string value yields nothing.
std::optional<std::string> pick(const JsonValue& obj, const char* first, const char* second) {
    return json::string_value(json::member_or(obj, first, second));
}

}  // namespace

std::optional<ErrorEnvelope> parse_from_object(const JsonValue& value) {
    if (!value.is_object()) return std::nullopt;
    ErrorEnvelope env{pick(value, "service", "source"), pick(value, "code", "error_code"),
                      pick(value, "message", "error_message")};
    // An object with none of the three fields as a string counts as no envelope, which lets
    // parse_response go on to look under "error".
    if (!env.service && !env.code && !env.message) return std::nullopt;
    return env;
}

namespace {

// Counts open brackets before the parser builds anything: 127 nested "[" pass, the 128th returns
// true. Unbalanced brackets are left for the parser to reject.
bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string and brackets after it are
            // not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<JsonValue> parse_json_text(std::string_view text) {
    if (nested_too_deep(text)) return std::nullopt;
    // With false as the last argument, malformed text gives a discarded value instead of an
    // exception.
    JsonValue value = JsonValue::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

CliResult<JsonValue> parse_response(std::uint16_t status, std::string body) {
    std::optional<JsonValue> parsed = parse_json_text(body);
    // The text itself becomes the value: a large body is not held twice.
    if (!parsed && !sys::is_valid_utf8(body)) body = sys::lossy_utf8(body);
    // An empty body is not JSON, so it becomes an empty JSON string.
    JsonValue value = parsed ? std::move(*parsed) : JsonValue(std::move(body));
    if (status >= 200 && status <= 299) return value;

    HttpError err;
    err.status = status;
    err.mapped_message = mapped_message_for(status);
    err.envelope = parse_from_object(value);
    if (!err.envelope && value.is_object()) {
        auto it = value.find("error");
        if (it != value.end()) err.envelope = parse_from_object(*it);
    }
    // Moved last, because the envelope lookups above still read from value.
    err.body = std::move(value);
    return CliError(std::move(err));
}

std::string HttpError::display() const {
    std::string out = mapped_message;
    out += " (status " + std::to_string(status);
    // With only code "x" in a 409 envelope, the text ends "(status 409, service unknown, code x):
    // request failed".
    if (envelope) {
        // The platform's words join messages of the program's own, which may
        // span lines: their line breaks must not forge lines of ours.
        auto shown = [](const std::optional<std::string>& text, const char* absent) {
            return text ? sys::clean_platform_text(*text) : std::string(absent);
        };
        out += ", service " + shown(envelope->service, "unknown");
        out += ", code " + shown(envelope->code, "unknown");
        out += "): " + shown(envelope->message, "request failed");
    } else {
        out += "): " + sys::dump_json(body);
    }
    return out;
}

std::string HttpError::debug() const {
    auto opt = [](const std::optional<std::string>& s) {
        // Quoting keeps a field whose text is None distinct from an absent one.
        return s ? "Some(" + sys::dump_json(JsonValue(*s)) + ")" : std::string("None");
    };
    std::string env = "None";
    if (envelope) {
        env = "Some(ErrorEnvelope { service: " + opt(envelope->service) + ", code: " + opt(envelope->code) +
              ", message: " + opt(envelope->message) + " })";
    }
    return "HttpError { status: " + std::to_string(status) + ", mapped_message: " +
           sys::dump_json(JsonValue(mapped_message)) + ", envelope: " + env + ", body: " + sys::dump_json(body) + " }";
}

}  // namespace cli::client_error
