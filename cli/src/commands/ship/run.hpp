// The `ship` runner: one command from a source directory to a running
// application. It settles workspace, app and environment, keeps the source's
// olvy.toml in step (committed and pushed), builds the source's commit and
// deploys the image, following both on standard output.
#pragma once

#include "cli.hpp"
#include "commands/ship/types.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::commands::ship {

Status run(const ShipCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::ship
