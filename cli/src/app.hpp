// The dispatcher: parse, record the output mode, load the configuration,
// start telemetry, check the session state, apply the authorization
// pre-check, run the group, finish telemetry.
#pragma once

#include <string>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::app {

// Reads the process arguments recorded by the entry point.
Status run();

// The same with explicit arguments (program name excluded).
Status run_with(const std::vector<std::string>& args);

// The groups that go on when the configuration file cannot be read.
bool runs_without_configuration(GroupId id);

// The pre-check of the groups that need a stored access token.
bool needs_authorization(GroupId id);
Status authorization_precheck(const CliArgs& args, const config::CliConfig& config);

// Calls the group's runner.
Status dispatch(const CliArgs& args, config::CliConfig& config);

}  // namespace cli::app

namespace cli {

// The library's entry.
Status run();

// Records the process arguments for run().
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

}  // namespace cli
