// An in-process session against the stand-in platform: an in-process
// sandbox (in_process_sandbox.hpp) and a cli.toml whose "default" profile
// points at the stand-in. For tests that call
// command code directly and look at the requests it sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli.hpp"
#include "client.hpp"
#include "config.hpp"
#include "in_process_sandbox.hpp"
#include "platform_sim/sim.hpp"

namespace testsupport {

class SimSession {
public:
    SimSession();

    platform_sim::Server& sim() { return sim_; }
    std::filesystem::path cli_toml() const;
    // Unix seconds now.
    static std::int64_t now_secs();

    // Writes the active "default" profile (api_base_url of the stand-in,
    // workspace "ws_demo", the tokens given when not empty, the expiry when
    // given) and returns it as loaded from the file.
    cli::config::CliConfig write_profile(const std::string& access, const std::string& refresh,
                                         std::optional<std::int64_t> expires_at);

    // The client a run holds: built from the profile, then re-targeted to
    // `workspace_id`.
    cli::client::ApiClient client(const cli::config::CliConfig& config, const std::string& workspace_id) const;

    // Time-out 5 s, no retries, global --workspace "ws_global" so that a
    // client that was not re-targeted shows in the requests.
    cli::CliArgs args;

private:
    InProcessSandbox sandbox_;
    platform_sim::Server sim_;
};

}  // namespace testsupport
