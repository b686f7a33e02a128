// `config context`: the project-local context (workspace, app,
// environment). Nothing here writes the project file or the profile; `show`
// may save refreshed tokens through the authenticated client.
#pragma once

#include "cli.hpp"
#include "commands/config/types.hpp"
#include "config.hpp"

namespace cli::commands::config::context {

// The `context` command with its subcommands.
decl::CommandDecl declaration();
CliResult<ContextCommand> read(const decl::Matches& matches);

Status run(const ContextCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::config::context
