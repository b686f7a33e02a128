/*
 * Opens a session from a profile's stored token, each step using what the earlier ones found and
 * the first failure ending it.
 */
#include "commands/stored_session.hpp"

#include <optional>
#include <utility>

#include "commands/interactive.hpp"

namespace cli::commands::stored_session {

CliResult<StoredSession> open(const CliArgs& args, const cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auto found, config.active_profile_of(args.profile));
    // These references point into `found`, which must outlive them; the returned session takes its
    // own copies.
    const std::string& profile_name = found.first;
    const cli::config::ProfileConfig& profile = *found.second;
    if (!profile.access_token) return CliError("access token missing for profile `" + profile_name + "`");
    const std::string token = *profile.access_token;
    OLVY_TRY_ASSIGN(client::ApiClient api, client::ApiClient::from_profile(args, profile));
    OLVY_TRY_ASSIGN(std::string workspace_id, interactive::required_workspace_with_select_override(
                                                  profile_name, profile, api, token, std::nullopt));
    // The client is moved only now because the workspace step above still uses it.
    return StoredSession{std::move(api), token, profile_name, profile, std::move(workspace_id)};
}

}  // namespace cli::commands::stored_session
