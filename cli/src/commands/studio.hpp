// The `studio` group: bringing the local studio up, its state, status and
// down, and the hidden UI host.
#pragma once

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::commands::studio {

Status run(const StudioCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::studio
