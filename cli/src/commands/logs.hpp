// The `logs` group's runner: the state of an application's latest deployment,
// or its live runtime log streamed line by line. Only the profile's stored
// access token is used: no environment token, credential store or refresh.
#pragma once

#include "cli.hpp"
#include "commands/logs_types.hpp"
#include "config.hpp"

namespace cli::commands::logs {

Status run(const LogsCommand& command, const CliArgs& args, cli::config::CliConfig& config);

}  // namespace cli::commands::logs
