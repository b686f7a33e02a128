// Browser sign-in: `auth login`.
#pragma once

#include "cli.hpp"
#include "commands/auth_types.hpp"
#include "config.hpp"

namespace cli::commands::auth {

Status login(const LoginArgs& login_args, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::auth
