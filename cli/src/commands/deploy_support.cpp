/*
 * Holds a destructive command back until it is confirmed, and builds what a deploy start sends: a
 * JSON body and the key that goes with it. No state is kept between calls. start_payload takes the
 * key from its caller instead of making one, so the same string can be sent again on a retry.
 */
#include "commands/deploy_support.hpp"

#include <algorithm>

#include "sys/console.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::deploy_support {

Status ensure_confirmed(const CliArgs& args, const std::string& phrase) {
    if (args.yes) return ok();
    if (!sys::stdin_is_tty()) return CliError::usage(phrase + " requires confirmation: rerun with --yes");
    // The phrase is trimmed just like the answer, so blanks around it cannot make a match
    // impossible.
    std::string expected = sys::trim(phrase);
    OLVY_TRY_ASSIGN(std::string answer,
                    sys::console::input_text("Type `" + expected + "` to confirm this destructive operation",
                                             sys::console::Theme::Plain));
    if (sys::trim(answer) == expected) return ok();
    return CliError("confirmation mismatch: expected `" + expected + "`; operation cancelled");
}

JsonValue start_payload(const std::string& workspace_id, const std::string& app_id, const std::string& environment,
                        const std::string& image, const std::optional<std::string>& git_sha,
                        std::string idempotency_key, std::optional<JsonValue> runtime,
                        std::optional<JsonValue> release_command) {
    JsonValue body = JsonValue::object();
    body["app_id"] = app_id;
    body["billable"] = false;
    body["environment"] = environment;
    body["git_sha"] = json::or_null(git_sha);
    body["idempotency_key"] = std::move(idempotency_key);
    body["image"] = image;
    body["max_surge"] = 1u;
    body["max_unavailable"] = 1u;
    body["release_command"] = release_command ? std::move(*release_command) : JsonValue(nullptr);
    body["runtime"] = runtime ? std::move(*runtime) : JsonValue(nullptr);
    body["strategy"] = "rolling";
    body["workspace_id"] = workspace_id;
    return body;
}

std::string sanitize_operation(std::string_view operation) {
    std::string out;
    out.reserve(operation.size());
    size_t pos = 0;
    while (pos < operation.size()) {
        // next_code_point moves pos past a whole character, which is what ends the loop and gives
        // a two-byte "é" one "-" instead of two.
        const char32_t cp = sys::next_code_point(operation, pos);
        const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
        out += keep ? static_cast<char>(cp) : '-';
    }
    return out;
}

std::string idempotency_key(std::string_view operation, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    unsigned __int128 stamp = 0;
    if (since.count() > 0) {
        // Whole seconds and the remainder are converted apart and joined in 128 bits, which leaves
        // the multiplication ample room: 1.5 s gives 1 * 1000000000 + 500000000 = 1500000000.
        const auto secs = duration_cast<seconds>(since);
        const auto rest = duration_cast<nanoseconds>(since - secs);
        stamp = static_cast<unsigned __int128>(secs.count()) * 1000000000u +
                static_cast<unsigned __int128>(rest.count());
    }
    std::string digits;
    // Digits come out lowest first, hence the reversal below. The body runs once even for 0, so a
    // time before 1970 yields "0" and not an empty string.
    do {
        digits += static_cast<char>('0' + static_cast<int>(stamp % 10));
        stamp /= 10;
    } while (stamp != 0);
    std::reverse(digits.begin(), digits.end());
    return "cli:" + sanitize_operation(operation) + ":" + digits;
}

std::string effective_idempotency_key() { return idempotency_key("ship", std::chrono::system_clock::now()); }

}  // namespace cli::commands::deploy_support
