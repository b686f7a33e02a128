// The `routes` group's runner: create or change a route with its policy,
// delete and decommission routes, and read their list, status, apply errors,
// effective configuration and history. One request per run, with the
// profile's stored access token; nothing is written locally.
#pragma once

#include "cli.hpp"
#include "commands/routes/types.hpp"
#include "config.hpp"

namespace cli::commands::routes {

::cli::Status run(const RoutesCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::routes
