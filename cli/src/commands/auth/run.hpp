// The `auth` group's runner.
#pragma once

#include "cli.hpp"
#include "commands/auth/types.hpp"
#include "config.hpp"

namespace cli::commands::auth {

Status run(const AuthCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::auth
