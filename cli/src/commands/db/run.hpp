// The `db` group's runner: local database discovery, import into the
// connections file, and the local database agent. It never reads or writes
// the configuration and never talks to the platform.
#pragma once

#include "cli.hpp"
#include "commands/db/types.hpp"
#include "config.hpp"

namespace cli::commands::db {

Status run(const DbCommand& command, const CliArgs& args, const cli::config::CliConfig& config);

}  // namespace cli::commands::db
