/*
 * Gives tests that run inside the process a configuration file and an API client that both point
 * at the simulated server. write_profile() writes the file and returns what the program's own
 * loader makes of it, and client() builds from such a configuration.
 */
#include "sim_session.hpp"

#include <chrono>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

SimSession::SimSession() {
    args.timeout_secs = 5;
    args.retries = 0;
    args.workspace = "ws_global";
}

fs::path SimSession::cli_toml() const { return sandbox_.cli_toml(); }

std::int64_t SimSession::now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

cli::config::CliConfig SimSession::write_profile(const std::string& access, const std::string& refresh,
                                                 std::optional<std::int64_t> expires_at) {
    std::string text = "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + sim_.base_url() +
                       "\"\nworkspace = \"ws_demo\"\n";
    // An empty token leaves its key out of the file altogether, so a test can have a profile
    // without one.
    if (!access.empty()) text += "access_token = \"" + access + "\"\n";
    if (!refresh.empty()) text += "refresh_token = \"" + refresh + "\"\n";
    if (expires_at) text += "access_token_expires_at = " + std::to_string(*expires_at) + "\n";
    sandbox_.sandbox().write_cli_toml(text);
    auto loaded = cli::config::CliConfig::load();
    if (!loaded) throw std::runtime_error("cli.toml does not load: " + loaded.error().chain());
    return *loaded;
}

cli::client::ApiClient SimSession::client(const cli::config::CliConfig& config,
                                          const std::string& workspace_id) const {
    // The configuration must hold a profile called "default", as one from write_profile() does;
    // at() throws otherwise.
    auto made = cli::client::ApiClient::from_profile(args, config.profiles.at("default"));
    if (!made) throw std::runtime_error("client: " + made.error().chain());
    return made->with_workspace_id(workspace_id);
}

}  // namespace testsupport
