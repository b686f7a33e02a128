// The `studio` group: `up` brings the local studio up (its server, a
// database agent and the UI host, on one loopback host), `status` and
// `down` work on what it recorded, and the hidden `run-ui` is the UI host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"
#include "sys/service.hpp"

namespace cli::commands::studio {

Status run(const StudioCommand& command, const CliArgs& args, cli::config::CliConfig& config);
Status run_up(const StudioUpCommand& up, OutputMode mode);

// The variable trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_string(const char* name);
// env_string read as a port: decimal digits, an optional leading "+".
std::optional<std::uint16_t> env_u16(const char* name);
// "127.0.0.1" or "localhost", after trimming and ASCII lower-casing.
bool is_localhost_host(std::string_view host);

// The one host of the three services: --host, else OLVY_STUDIO_UI_HOST,
// else 127.0.0.1; the server's and agent's variables must name the same.
CliResult<std::string> resolve_host(const std::optional<std::string>& option);
// OLVY_STUDIO_CONNECTIONS_FILE, else ~/.olvy/studio.json, else the relative
// .olvy/studio.json.
std::filesystem::path connections_file_path();
// Where the studio's sources are, by a path no link on it can re-point.
struct SourceTree {
    std::filesystem::path root;
    // Named by the operator: used as it is, not judged.
    bool named = false;
};

// OLVY_STUDIO_REPO_ROOT, canonical, when it holds studio/, else the nearest
// folder holding a `studio` entry from the current one upwards, refused
// unless only the operator can change it and everything below it.
CliResult<SourceTree> resolve_repo_root();

CliResult<std::filesystem::path> resolve_ui_dir(const std::filesystem::path& root);
CliResult<std::filesystem::path> resolve_server_bin(const std::filesystem::path& root);
// The first free port from `preferred` upwards (64 tries, saturating at
// 65535, never 0), skipping `reserved`; the port found joins `reserved`.
CliResult<std::uint16_t> choose_port(const std::string& host, std::uint16_t preferred,
                                     std::set<std::uint16_t>& reserved);
// 24 random bytes, URL-safe Base64 without padding: 32 characters.
std::string generate_token();
std::uint64_t current_epoch();
// Until `child`, which `launch` started, holds the listener that a
// connection to "{host}:{port}" reaches (sys/service): 50 tries, 200 ms per
// address, 100 ms apart; a child that has ended fails at once.
Status wait_for_port(sys::service::Launch& launch, int child, const std::string& host, std::uint16_t port);
bool should_open_browser(bool no_open_browser);
Status open_browser(const std::string& url);

}  // namespace cli::commands::studio
