// `checks`: the platform's health and readiness in one verdict.
#pragma once

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::commands::checks {

// Asks the root health and readiness endpoints, without a token, and prints
// the verdict. A degraded platform is reported, not raised; a failed request
// ends the command with its error.
Status run(const CliArgs& args, const cli::config::CliConfig& config);

}  // namespace cli::commands::checks
