// How authenticated commands get their client and token, and the token
// bookkeeping shared by sign-in and refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "client.hpp"
#include "config.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::auth_utils {

struct AuthedContext {
    client::ApiClient client;
    std::string access_token;
    std::string profile_name;
    // Without a refresh: the stored profile with access_token_source set to
    // where the token was found. After a refresh: the profile as saved.
    cli::config::ProfileConfig profile;
};

// Resolves the profile and its access token. When the stored expiry is 30 s
// away or less, the refresh token is exchanged first and the configuration
// saved (the profile becoming the active one); `config` changes only when
// that save succeeded.
CliResult<AuthedContext> authed_client(const CliArgs& args, cli::config::CliConfig& config);

// POST through the permission hint. After a 401 the authenticated client is
// rebuilt once (authed_client), `client` and `token` are replaced (the new
// client re-targeted to `workspace_id` when one is given) and the request is
// sent once more; whatever that answers is returned.
CliResult<JsonValue> post_with_reauth(const CliArgs& args, cli::config::CliConfig& config,
                                      const std::optional<std::string>& workspace_id, client::ApiClient& client,
                                      std::string& token, const std::string& path, const JsonValue& body,
                                      const std::string& permission);

// Whether a token with this stored expiry must be refreshed at `now`
// (Unix seconds). No stored expiry never needs one.
bool needs_refresh(const std::optional<std::int64_t>& expires_at, std::int64_t now);

// A token holding white space or a control character cannot go out whole
// as a bearer token (the header guard drops it), so it is refused where it
// enters, before anything is saved. `what` names the token and where it
// came from.
Status check_token(std::string_view token, const std::string& what);

// The string member `key`, unchanged (empty allowed); else
// "response missing `key`".
CliResult<std::string> extract_token(const JsonValue& response, const std::string& key);

// Records issue and expiry times, scopes and the source label from the
// tokens' claims. The refresh fields change only when a refresh token is
// given; the tokens themselves are left to the caller.
void store_token_metadata(cli::config::ProfileConfig& profile, const std::string& access_token,
                          const std::optional<std::string>& refresh_token, const std::string& source);

// The payload of a JSON Web Token, not verified; an empty object when it
// cannot be read.
JsonValue decode_jwt_claims(const std::string& token);

}  // namespace cli::commands::auth_utils
