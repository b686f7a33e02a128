/*
 * Opens sessions, keeps their tokens fresh and repeats a POST that met a 401. `authed_client`
 * takes the stored token as it is or resolves one; on the resolving path a stored expiry that is
 * near leads through `refresh`, which trades the refresh token while the configuration file is
 * locked. The new pair's claims are decoded and written to the profile, and the expiry recorded
 * there is what the next session's check reads. The POST helpers go back through `authed_client`
 * after a 401 and replace the caller's client and token. The caller's configuration is replaced
 * only after a save succeeded.
 */
#include "commands/auth_utils.hpp"

#include <chrono>
#include <limits>

#include "client_error.hpp"
#include "commands/interactive.hpp"
#include "commands/permission_hints.hpp"
#include "credentials.hpp"
#include "sys/base64.hpp"
#include "sys/text.hpp"

namespace cli::commands::auth_utils {

// Stores nothing itself: the pair is returned only when both tokens are present and usable, so
// callers never save half a pair. The refresh token may already be spent when a later step fails.
CliResult<TokenPair> trade_refresh_token(const client::ApiClient& exchange, const std::string& refresh_token) {
    JsonValue body = JsonValue::object();
    body["refresh_token"] = refresh_token;
    // The refresh token in the body is the credential here. No access token is passed, since the
    // one at hand is usually about to expire.
    OLVY_TRY_ASSIGN(JsonValue response, exchange.post_json("/auth/refresh", body, std::nullopt));
    OLVY_TRY_ASSIGN(std::string access,
                    with_context(extract_token(response, "access_token"), "refresh response missing access_token"));
    OLVY_TRY_ASSIGN(std::string renewed,
                    with_context(extract_token(response, "refresh_token"), "refresh response missing refresh_token"));
    OLVY_TRY(check_token(access, "access token of the refresh response"));
    OLVY_TRY(check_token(renewed, "refresh token of the refresh response"));
    return TokenPair{std::move(access), std::move(renewed)};
}

// Changes the configuration in memory only; both callers run it inside save_with, which does the
// writing.
void store_refreshed_pair(cli::config::CliConfig& config, const std::string& name, const TokenPair& pair) {
    auto [resolved, profile] = config.ensure_profile_mut(name);
    (void)resolved;
    profile->access_token = pair.access;
    profile->refresh_token = pair.refresh;
    // Sets the times of both tokens from their own claims, so that expiry data of the old pair
    // does not stay beside the new one.
    store_token_metadata(*profile, pair.access, pair.refresh, "refresh");
}

namespace {

// A system clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_unix_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::int64_t>(secs.count());
}

using json::member;

std::optional<std::int64_t> int64_claim(const JsonValue& claims, const char* name) {
    const JsonValue* v = member(claims, name);
    if (!v) return std::nullopt;
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values. A claim of 9223372036854775808, one above the int64 maximum, is dropped here instead
    // of wrapping to a negative time.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// A "scope" string with at least one word wins: "read write" gives two scopes. A blank one falls
// through to the "scopes" array, where items that are not strings are skipped. An array without
// strings gives an empty list, which differs from nullopt, the answer when neither form is
// present.
std::optional<std::vector<std::string>> scopes_of(const JsonValue& claims) {
    if (const JsonValue* scope = member(claims, "scope"); scope && scope->is_string()) {
        auto words = sys::split_white_space(scope->get_ref<const std::string&>());
        if (!words.empty()) return words;
    }
    if (const JsonValue* scopes = member(claims, "scopes"); scopes && scopes->is_array()) {
        std::vector<std::string> out;
        for (const auto& item : *scopes)
            if (item.is_string()) out.push_back(item.get<std::string>());
        return out;
    }
    return std::nullopt;
}

// Joins a message and a quoted name: "access token missing for profile" and "dev" give "access
// token missing for profile `dev`".
std::string not_found(const char* what, const std::string& name) {
    return std::string(what) + " `" + name + "`";
}

// Both tokens are compared, and two absent ones count as equal. A difference means that the file
// was saved with other tokens after this run loaded it.
bool same_stored_pair(const cli::config::ProfileConfig& a, const cli::config::ProfileConfig& b) {
    return a.access_token == b.access_token && a.refresh_token == b.refresh_token;
}

// The tokens and everything recorded about them, from another run's save.
void take_stored_tokens(cli::config::ProfileConfig& to, const cli::config::ProfileConfig& from) {
    // Settings that are not about tokens stay as this run has them. A new token field in
    // ProfileConfig has to be added to this list, or it would keep describing the old pair.
    to.access_token = from.access_token;
    to.refresh_token = from.refresh_token;
    to.access_token_issued_at = from.access_token_issued_at;
    to.access_token_expires_at = from.access_token_expires_at;
    to.access_token_scopes = from.access_token_scopes;
    to.access_token_source = from.access_token_source;
    to.refresh_token_issued_at = from.refresh_token_issued_at;
    to.refresh_token_expires_at = from.refresh_token_expires_at;
    to.refresh_token_source = from.refresh_token_source;
}

// The exchange of the refresh token and the save; errors here are wrapped
// by the caller under "access token expired".
CliResult<AuthedContext> refresh(const CliArgs& args, cli::config::CliConfig& config, client::ApiClient client,
                                 const std::string& name, const cli::config::ProfileConfig& copy) {
    // Resolved from the profile as loaded; the source label that comes with it decides further
    // down whether the file's pair may take its place.
    auto refresh_token = credentials::resolve_refresh_token(name, copy);
    if (!refresh_token) return CliError(not_found("refresh token missing for profile", name));
    // A second client, used only for the trade. The one passed in is kept for the session that is
    // returned.
    OLVY_TRY_ASSIGN(client::ApiClient exchange, client::ApiClient::from_profile(args, copy));

    // Changed on a copy so that a failed save leaves the caller's
    // configuration as the file still has it.
    cli::config::CliConfig updated = config;
    // Set on both successful paths of the callback, so it holds the session's token whenever
    // `kept` is a success.
    std::string access;
    // The trade runs inside the save, once room for the new pair is made
    // beside the file: a pair that could not be kept would spend the token.
    const Status kept = updated.save_with([&](const cli::config::CliConfig& now) -> Status {
        // A stored refresh token is spent by its trade. Runs that found the
        // same pair expiring take turns under the file's lock: the first
        // trades it, the later ones find the pair it saved and use that. The
        // variable's token belongs to this run alone: traded as given.
        auto stored = now.profiles.find(name);
        // Suppose this run loaded pair A1/R1 and the file now holds A2/R2: the pairs differ, so A2
        // is used and nothing is traded. If the file still holds A1/R1, this run is the first and
        // goes on to the trade.
        if (refresh_token->source != "env" &&
            (stored == now.profiles.end() || !same_stored_pair(stored->second, copy))) {
            auto saved_token = stored == now.profiles.end()
                                   ? std::nullopt
                                   : credentials::resolve_profile_token(stored->second.access_token);
            // The other run may have logged out or removed the profile. Failing here also keeps
            // this run from writing its older tokens back.
            if (!saved_token) return CliError(not_found("access token missing for profile", name));
            // Needed because `updated` is what gets saved: without it the old pair would overwrite
            // the newer one in the file.
            take_stored_tokens(updated.profiles[name], stored->second);
            access = saved_token->value;
            return ok();
        }
        OLVY_TRY_ASSIGN(TokenPair pair, trade_refresh_token(exchange, refresh_token->value));
        store_refreshed_pair(updated, name, pair);
        // Moved only after the pair has been stored, since store_refreshed_pair still reads it.
        access = std::move(pair.access);
        return ok();
    });
    if (!kept) return kept.error();
    // Copied before the move below, which leaves `updated` unusable. Both successful paths of the
    // callback have put an entry under `name`, so `at` finds it.
    cli::config::ProfileConfig saved = updated.profiles.at(name);
    config = std::move(updated);
    return AuthedContext{std::move(client), std::move(access), name, std::move(saved), {}};
}

// The access token is looked up before the expiry is checked, so a session without one fails even
// when a refresh token is stored.
CliResult<AuthedContext> resolved_token_session(const CliArgs& args, cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auto found, config.active_profile_of(args.profile));
    // Name and profile are copied because `refresh` may replace `config` while still using both.
    const std::string name = found.first;
    cli::config::ProfileConfig copy = *found.second;

    OLVY_TRY_ASSIGN(client::ApiClient client, client::ApiClient::from_profile(args, copy));
    auto token = credentials::resolve_access_token(name, copy);
    if (!token) return CliError(not_found("access token missing for profile", name));

    // The decision rests on the expiry stored in the profile, not on the resolved token's own
    // claims. A failed refresh ends the session attempt; the old token is not tried.
    if (needs_refresh(copy.access_token_expires_at, now_unix_seconds()))
        return with_context(refresh(args, config, std::move(client), name, copy),
                            not_found("access token expired for profile", name));

    // Noted on the session's copy only; `config` is not touched on this path.
    copy.access_token_source = token->source;
    return AuthedContext{std::move(client), token->value, name, std::move(copy), {}};
}

// Only a token that is absent is missing here: the stored text goes out
// untrimmed.
CliResult<AuthedContext> stored_token_session(const CliArgs& args, const cli::config::CliConfig& config) {
    // `config` is const on this path, so references to its profile suffice where the resolving
    // path needs copies.
    OLVY_TRY_ASSIGN(auto found, config.active_profile_of(args.profile));
    const std::string& name = found.first;
    const cli::config::ProfileConfig& profile = *found.second;
    // Tested before the client is built, so a missing token is the error reported when the client
    // settings are bad too.
    if (!profile.access_token) return CliError(not_found("access token missing for profile", name));
    std::string token = *profile.access_token;
    OLVY_TRY_ASSIGN(client::ApiClient client, client::ApiClient::from_profile(args, profile));
    return AuthedContext{std::move(client), std::move(token), name, profile, {}};
}

}  // namespace

// The 30 seconds leave time for the request itself. With an expiry of 1030 the answer is true from
// 1000 on, and at 999 it is still false.
bool needs_refresh(const std::optional<std::int64_t>& expires_at, std::int64_t now) {
    return expires_at && now + 30 >= *expires_at;
}

CliResult<AuthedContext> authed_client(const CliArgs& args, cli::config::CliConfig& config,
                                       const SessionOptions& options) {
    // Only the resolving branch can change `config`, since the other takes it as const.
    OLVY_TRY_ASSIGN(AuthedContext ctx, options.token == TokenPolicy::Stored ? stored_token_session(args, config)
                                                                            : resolved_token_session(args, config));
    if (options.pick_workspace) {
        // Runs last because the picker is given the client and token. When it fails no session is
        // returned, but a refresh saved just before stays in place.
        OLVY_TRY_ASSIGN(ctx.workspace_id,
                        interactive::required_workspace_with_select_override(
                            ctx.profile_name, ctx.profile, ctx.client, ctx.access_token, options.workspace_override));
    }
    return ctx;
}

namespace {

// `post` sends the request with the client and token of the moment.
template <class Post>
auto post_reauthed(const CliArgs& args, cli::config::CliConfig& config, const std::optional<std::string>& workspace_id,
                   client::ApiClient& client, std::string& token, const std::string& permission, Post post) {
    using permission_hints::with_required_permission;
    // The result type follows from `post`, which lets one function serve both the JSON and the
    // text variant.
    auto first = post(client, token);
    if (first) return first;
    const auto* http = first.error().http_error();
    // An error without an HTTP status, or with any status but 401, is not retried, because a new
    // token would not change it.
    if (http == nullptr || http->status != 401) return with_required_permission(std::move(first), permission);

    // Opened with default options, so a refresh happens only when the stored expiry is near;
    // otherwise the second try may carry the same token. An error here is returned in place of the
    // 401, without the permission hint.
    auto ctx = authed_client(args, config);
    if (!ctx) return decltype(first)(std::move(ctx).error());
    // The rebuilt client carries the workspace chosen by from_profile, so the caller's own choice
    // must be applied again or the retry could go to another workspace. Client and token are the
    // caller's variables, so later requests use the new ones too.
    client = workspace_id ? ctx->client.with_workspace_id(*workspace_id) : std::move(ctx->client);
    token = std::move(ctx->access_token);
    // Not a loop: a second 401 is returned to the caller.
    return with_required_permission(post(client, token), permission);
}

}  // namespace

CliResult<JsonValue> post_with_reauth(const CliArgs& args, cli::config::CliConfig& config,
                                      const std::optional<std::string>& workspace_id, client::ApiClient& client,
                                      std::string& token, const std::string& path, const JsonValue& body,
                                      const std::string& permission) {
    // Path and body are captured by reference and go out unchanged on both tries.
    return post_reauthed(args, config, workspace_id, client, token, permission,
                         [&](const client::ApiClient& c, const std::string& t) { return c.post_json(path, body, t); });
}

CliResult<std::string> post_text_with_reauth(const CliArgs& args, cli::config::CliConfig& config,
                                             const std::optional<std::string>& workspace_id,
                                             client::ApiClient& client, std::string& token, const std::string& path,
                                             const JsonValue& body, const std::string& permission) {
    return post_reauthed(args, config, workspace_id, client, token, permission, [&](const client::ApiClient& c,
                                                                                    const std::string& t) {
        return c.post_json_text(path, body, t);
    });
}

// Works on code points rather than bytes, so white space encoded in several bytes is found too. An
// empty token passes.
Status check_token(std::string_view token, const std::string& what) {
    for (size_t pos = 0; pos < token.size();) {
        // Moves `pos` past the code point it read, which is why the loop header has no step of its
        // own.
        const char32_t cp = sys::next_code_point(token, pos);
        // The first two ranges cover the ASCII controls with the space, then DEL and the C1
        // controls. White space above them is left to is_white_space.
        if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || sys::is_white_space(cp))
            return CliError(what + " holds white space or a control character and cannot be used");
    }
    return ok();
}

// A member that is absent or not a string gives the same error.
CliResult<std::string> extract_token(const JsonValue& response, const std::string& key) {
    if (auto token = json::string_member(response, key.c_str())) return std::move(*token);
    return CliError("response missing `" + key + "`");
}

void store_token_metadata(cli::config::ProfileConfig& profile, const std::string& access_token,
                          const std::optional<std::string>& refresh_token, const std::string& source) {
    // A token that is not a readable JWT yields no claims, so times and scopes are cleared rather
    // than left over from the previous token. Without a stored expiry needs_refresh stays false,
    // and such a token is used until the platform refuses it.
    JsonValue claims = decode_jwt_claims(access_token);
    profile.access_token_issued_at = int64_claim(claims, "iat");
    profile.access_token_expires_at = int64_claim(claims, "exp");
    profile.access_token_scopes = scopes_of(claims);
    profile.access_token_source = source;
    if (!refresh_token) return;
    JsonValue refresh_claims = decode_jwt_claims(*refresh_token);
    profile.refresh_token_issued_at = int64_claim(refresh_claims, "iat");
    profile.refresh_token_expires_at = int64_claim(refresh_claims, "exp");
    profile.refresh_token_source = source;
}

// Reads the claims for bookkeeping only; since no signature is checked, they must not be used to
// decide what a token permits.
JsonValue decode_jwt_claims(const std::string& token) {
    std::string_view payload;
    auto first = token.find('.');
    if (first != std::string::npos) {
        auto second = token.find('.', first + 1);
        // For "aaa.bbb.ccc" the dots are at 3 and 7, so 3 characters from position 4 give "bbb".
        // With a single dot the rest of the token is taken.
        payload = std::string_view(token).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                         : second - first - 1);
    }
    auto bytes = sys::base64::decode_url(payload);
    // Bad base64 and, below, bad JSON both end as an empty object, so callers need no error path
    // and simply find no claims.
    if (!bytes) return JsonValue::object();
    auto value = client_error::parse_json_text(*bytes);
    return value ? std::move(*value) : JsonValue::object();
}

}  // namespace cli::commands::auth_utils
