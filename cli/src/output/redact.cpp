/*
 * Decides what a table cell shows for a key and its value. The key alone settles redaction; only
 * under a time-like key is the value parsed, and one that does not fit the timestamp shape passes
 * through unchanged.
 */
#include "output/redact.hpp"

#include <vector>

#include "sys/text.hpp"

namespace cli::output::redact {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_timestamp_key(std::string_view lowered) {
    return ends_with(lowered, "_at") || ends_with(lowered, "_time") || contains(lowered, "timestamp");
}

}  // namespace

// Most names must match whole or as a suffix, but "password" and "authorization" count anywhere:
// "access_token" is secret, "token_count" is not.
bool is_secret_key(std::string_view key) {
    const std::string k = sys::ascii_lower(key);
    return k == "token" || ends_with(k, "_token") || k == "secret" || k == "secret_value" ||
           ends_with(k, "_secret") || contains(k, "password") || k == "api_key" || ends_with(k, "_api_key") ||
           k == "private_key" || ends_with(k, "_private_key") || contains(k, "authorization");
}

std::optional<std::string> rewrite_timestamp(std::string_view value) {
    std::string text = sys::trim(value);
    if (text.empty() || text.back() != 'Z' || text.find('T') == std::string::npos) return std::nullopt;
    text.pop_back();
    const size_t t = text.find('T');
    if (t != 10) return std::nullopt;
    const std::string date = text.substr(0, t);
    const std::string time = text.substr(t + 1);

    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t dash = date.find('-', start);
        pieces.push_back(date.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // The length check above is not enough: "2024-3-005" also has ten characters, but splits into
    // 4, 1 and 3.
    if (pieces.size() != 3 || pieces[0].size() != 4 || pieces[1].size() != 2 || pieces[2].size() != 2)
        return std::nullopt;

    // Without a fraction, find gives npos and substr keeps the whole time.
    const std::string clock = time.substr(0, time.find('.'));
    if (clock.size() != 8) return std::nullopt;
    return pieces[2] + "/" + pieces[1] + "/" + pieces[0] + " " + clock + " UTC";
}

std::string sanitize_table_value(std::string_view key, std::string_view value) {
    // Tested before the timestamp rule, so "password_updated_at" is redacted, not reformatted.
    if (is_secret_key(key)) return kRedacted;
    if (is_timestamp_key(sys::ascii_lower(key))) {
        if (auto rewritten = rewrite_timestamp(value)) return *rewritten;
    }
    return std::string(value);
}

}  // namespace cli::output::redact
