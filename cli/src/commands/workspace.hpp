// The `workspace` group's runner.
#pragma once

#include "cli.hpp"
#include "commands/workspace_types.hpp"
#include "config.hpp"

namespace cli::commands::workspace {

Status run(const WorkspaceCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::workspace
