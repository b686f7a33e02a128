// Where a profile's access or refresh token comes from: the environment,
// then the profile itself, then the operating system's credential store
// (read only, through its command-line tools). Finding nothing is not an
// error here; callers decide what a missing token means.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config.hpp"

namespace cli::credentials {

struct TokenValue {
    std::string value;   // trimmed, never empty
    std::string source;  // "env", "file" or "keyring"

    bool operator==(const TokenValue&) const = default;
};

enum class TokenKind { Access, Refresh };

// "access" or "refresh", as the credential store names them.
const char* kind_word(TokenKind kind);

// A credential-store tool that takes longer is killed and yields no token.
inline constexpr std::chrono::milliseconds kKeyringTimeout{5000};

std::optional<TokenValue> resolve_access_token(const std::string& profile_name, const config::ProfileConfig& profile);
std::optional<TokenValue> resolve_refresh_token(const std::string& profile_name, const config::ProfileConfig& profile);

// The single places, in the order the two functions above ask them.
std::optional<TokenValue> resolve_env_token(const char* variable);
std::optional<TokenValue> resolve_profile_token(const std::optional<std::string>& stored);
// Asks `security`, then `secret-tool`. A profile name starting with "-" is
// never handed to them, since they would read it as an option.
std::optional<TokenValue> resolve_keyring_token(const std::string& profile_name, TokenKind kind,
                                                std::chrono::milliseconds timeout = kKeyringTimeout);

}  // namespace cli::credentials
