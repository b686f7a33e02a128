/*
 * Finds a token by asking a fixed chain of places and stopping at the first that yields a
 * non-blank value, which is returned tagged with its source. Access and refresh tokens share one
 * private chain and differ only in the stored field, the environment variable and the word given
 * to the credential store. No result is kept between calls, so each lookup starts over and may run
 * up to two child processes.
 */
#include "credentials.hpp"

#include "sys/process.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::credentials {

namespace {

std::optional<TokenValue> resolve(const std::string& profile_name, const std::optional<std::string>& stored,
                                  const char* variable, TokenKind kind) {
    // A blank variable counts as absent and falls through to the profile. The tools come last, so
    // a token found earlier starts no process.
    if (auto t = resolve_env_token(variable)) return t;
    if (auto t = resolve_profile_token(stored)) return t;
    return resolve_keyring_token(profile_name, kind);
}

std::optional<std::string> ask_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
    sys::process::Options options;
    options.timeout = timeout;
    // A token is short; a tool that says more is not answering.
    options.max_output = size_t{64} << 10;
    // Any failed run reads as "no token", which lets the caller go on to the next tool.
    auto outcome = sys::process::run(program, args, options);
    if (!outcome.succeeded()) return std::nullopt;
    std::string token = sys::trim(sys::lossy_utf8(outcome.out));
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace

const char* kind_word(TokenKind kind) { return kind == TokenKind::Access ? "access" : "refresh"; }

std::optional<TokenValue> resolve_access_token(const std::string& profile_name, const config::ProfileConfig& profile) {
    return resolve(profile_name, profile.access_token, "OLVY_ACCESS_TOKEN", TokenKind::Access);
}

std::optional<TokenValue> resolve_refresh_token(const std::string& profile_name, const config::ProfileConfig& profile) {
    return resolve(profile_name, profile.refresh_token, "OLVY_REFRESH_TOKEN", TokenKind::Refresh);
}

std::optional<TokenValue> resolve_env_token(const char* variable) {
    auto raw = sys::env(variable);
    // Bytes that are not UTF-8 are treated like an unset variable, not as an error.
    if (!raw || !sys::is_valid_utf8(*raw)) return std::nullopt;
    std::string value = sys::trim(*raw);
    if (value.empty()) return std::nullopt;
    return TokenValue{value, "env"};
}

std::optional<TokenValue> resolve_profile_token(const std::optional<std::string>& stored) {
    auto value = sys::trimmed_nonblank(stored);
    if (!value) return std::nullopt;
    return TokenValue{*value, "file"};
}

// The timeout applies to each tool separately: with the default of 5000 ms the two can take about
// 10 s together.
std::optional<TokenValue> resolve_keyring_token(const std::string& profile_name, TokenKind kind,
                                                std::chrono::milliseconds timeout) {
    if (!profile_name.empty() && profile_name.front() == '-') return std::nullopt;
    const std::string word = kind_word(kind);
    // For profile "default" and an access token the service name is "olvy-cli-default-access"; the
    // second tool gets the same parts as separate attributes.
    if (auto t = ask_tool("security", {"find-generic-password", "-s", "olvy-cli-" + profile_name + "-" + word, "-w"},
                          timeout))
        return TokenValue{*t, "keyring"};
    if (auto t = ask_tool("secret-tool", {"lookup", "service", "olvy-cli", "profile", profile_name, "kind", word},
                          timeout))
        return TokenValue{*t, "keyring"};
    return std::nullopt;
}

}  // namespace cli::credentials
