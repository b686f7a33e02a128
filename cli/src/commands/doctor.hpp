// `doctor`: the local setup and the gateway's health in one view.
#pragma once

#include "cli.hpp"
#include "commands/doctor_types.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::commands::doctor {

// Reports what it finds and succeeds whatever that is; only a missing
// profile or a client that cannot be built fails it.
Status run(const DoctorCommand& command, const CliArgs& args, const cli::config::CliConfig& config);

}  // namespace cli::commands::doctor
