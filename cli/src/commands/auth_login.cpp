/*
 * Refuses `auth login` with a fixed error; no argument is read.
 */
#include "commands/auth_login.hpp"

namespace cli::commands::auth {

Status login(const LoginArgs&, const CliArgs&, cli::config::CliConfig&) {
    return CliError("`auth login` is not available yet");
}

}  // namespace cli::commands::auth
