// The `config` group's runner: show and set here, context and profile in
// their own modules.
#pragma once

#include "cli.hpp"
#include "commands/config/types.hpp"
#include "config.hpp"

namespace cli::commands::config {

// Runs one `config` command. `set` checks its values as the start-up checks
// would and saves nothing when one is refused.
Status run(const ConfigCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::config
