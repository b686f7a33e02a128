// `auth sessions`: list the account's sign-in sessions, revoke one or all.
#pragma once

#include "cli.hpp"
#include "commands/auth/access_types.hpp"
#include "config.hpp"

namespace cli::commands::auth_access {

// The authenticated client comes first (it may refresh and save the
// profile's tokens), then the confirmation of a revoke, then the session id.
// Errors are returned as they come, with no context and no permission hint.
Status run_sessions(const SessionsCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::auth_access
