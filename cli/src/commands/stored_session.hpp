// How the commands that use the profile's stored access token begin: no
// environment token, no credential store and no refresh. The token is sent
// as stored, so an expired one earns the platform's 401.
#pragma once

#include <string>

#include "cli.hpp"
#include "client.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::commands::stored_session {

struct StoredSession {
    client::ApiClient client;  // its x-workspace-id is what from_profile chose
    std::string token;
    std::string profile_name;
    cli::config::ProfileConfig profile;
    // For request bodies: the project file, else the profile, else a pick
    // on a console. The global --workspace counts only off a console when
    // neither gives one.
    std::string workspace_id;
};

// The profile (--profile, else the active one), its stored token ("access
// token missing for profile `{}`" when there is none), the client, then the
// workspace picker; the first failure wins.
CliResult<StoredSession> open(const CliArgs& args, const cli::config::CliConfig& config);

}  // namespace cli::commands::stored_session
