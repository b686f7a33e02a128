// Following a build and a deployment until they end. Both borrow the run's
// client and token for writing: a re-authentication replaces them for every
// later request of the run.
#pragma once

#include <cstdint>
#include <string>

#include "cli.hpp"
#include "client.hpp"
#include "commands/ship/wait.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::commands::ship {

// Polls build logs and status until "completed" (success) or "failed".
// `poll_interval_secs` is already at least 1; `timeout_secs` 0 means no limit.
Status follow_build(const CliArgs& args, cli::config::CliConfig& config, const std::string& workspace_id,
                    client::ApiClient& client, std::string& token, const std::string& build_id,
                    std::uint64_t poll_interval_secs, std::uint64_t timeout_secs, bool color,
                    const PhaseClock& clock = PhaseClock::real());

// Polls the deployment until it succeeds (prints the address) or fails.
// `poll_secs` 0 is raised to 1 here; `timeout_secs` 0 means no limit.
Status stream_deploy_progress(const CliArgs& args, cli::config::CliConfig& config, const std::string& workspace_id,
                              client::ApiClient& client, std::string& token, const std::string& deployment_id,
                              const std::string& app_id, std::uint64_t poll_secs, bool color,
                              std::uint64_t timeout_secs = 0, const PhaseClock& clock = PhaseClock::real());

}  // namespace cli::commands::ship
