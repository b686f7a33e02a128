// `config profile`: show, use and list the saved profiles. Only `use`
// writes the configuration file; the global --profile plays no part.
#pragma once

#include "cli.hpp"
#include "commands/config/types.hpp"
#include "config.hpp"

namespace cli::commands::config::profile {

// The `profile` command with its subcommands.
decl::CommandDecl declaration();
CliResult<ProfileCommand> read(const decl::Matches& matches);

Status run(const ProfileCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::config::profile
