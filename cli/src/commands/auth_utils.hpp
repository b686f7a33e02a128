// How every command that speaks to the platform as the operator opens its
// session (`authed_client`: the profile, its token under one of two
// policies, the client, and the workspace picker where asked for), the
// retry after a 401, and the token bookkeeping shared by sign-in and refresh.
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

// Where the access token of a session comes from.
enum class TokenPolicy {
    // OLVY_ACCESS_TOKEN, else the profile, else the credential store; when
    // the stored expiry is 30 s away or less, the refresh token is exchanged
    // first and the configuration saved (the profile becoming the active
    // one). Steps: profile, client, token, refresh.
    Resolved,
    // The profile's stored token, sent as stored: no environment token, no
    // credential store and no refresh, so an expired one earns the
    // platform's 401. Steps: profile, token, client.
    Stored,
};

struct SessionOptions {
    TokenPolicy token = TokenPolicy::Resolved;
    // Whether the workspace picker runs last, once client and token are there.
    bool pick_workspace = false;
    // The picker's override: a non-blank value is taken as it is.
    std::optional<std::string> workspace_override = std::nullopt;
};

struct AuthedContext {
    client::ApiClient client;  // its x-workspace-id is what from_profile chose
    std::string access_token;
    std::string profile_name;
    // Resolved without a refresh: the stored profile with access_token_source
    // set to where the token was found. After a refresh: the profile as
    // saved. Stored: the profile as stored.
    cli::config::ProfileConfig profile;
    // The picker's answer when SessionOptions::pick_workspace asked for it,
    // else empty.
    std::string workspace_id;
};

// Opens a session; the first failure wins. `config` changes only when a
// refresh was saved.
CliResult<AuthedContext> authed_client(const CliArgs& args, cli::config::CliConfig& config,
                                       const SessionOptions& options = {});

// POST through the permission hint. After a 401 the authenticated client is
// rebuilt once (authed_client), `client` and `token` are replaced (the new
// client re-targeted to `workspace_id` when one is given) and the request is
// sent once more; whatever that answers is returned.
CliResult<JsonValue> post_with_reauth(const CliArgs& args, cli::config::CliConfig& config,
                                      const std::optional<std::string>& workspace_id, client::ApiClient& client,
                                      std::string& token, const std::string& path, const JsonValue& body,
                                      const std::string& permission);
// The same for an answer read piece by piece: a 2xx body as received.
CliResult<std::string> post_text_with_reauth(const CliArgs& args, cli::config::CliConfig& config,
                                             const std::optional<std::string>& workspace_id,
                                             client::ApiClient& client, std::string& token, const std::string& path,
                                             const JsonValue& body, const std::string& permission);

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

struct TokenPair {
    std::string access;
    std::string refresh;
};

// Trades a refresh token for a new pair at the platform (POST
// "/auth/refresh"); both tokens checked as `check_token` does.
CliResult<TokenPair> trade_refresh_token(const client::ApiClient& exchange, const std::string& refresh_token);

// The new pair and what their claims tell in the profile `name`, which
// becomes the active one.
void store_refreshed_pair(cli::config::CliConfig& config, const std::string& name, const TokenPair& pair);

// The payload of a JSON Web Token, not verified; an empty object when it
// cannot be read.
JsonValue decode_jwt_claims(const std::string& token);

}  // namespace cli::commands::auth_utils
