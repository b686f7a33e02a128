// The record of a running studio, where it lives, and the two commands that
// read it: `studio status` and `studio down`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "error.hpp"
#include "sys/locked_save.hpp"
#include "sys/process.hpp"

namespace cli::commands::studio {

struct StudioState {
    std::string host;
    std::uint16_t ui_port = 0;
    std::uint16_t server_port = 0;
    std::uint16_t agent_port = 0;
    std::uint32_t ui_pid = 0;
    std::uint32_t server_pid = 0;
    std::uint32_t agent_pid = 0;
    std::string agent_token;
    std::uint64_t token_ttl = 0;
    std::uint64_t started_at_epoch = 0;
    std::string connections_file;

    bool operator==(const StudioState&) const = default;
};

// OLVY_STUDIO_STATE_PATH (untrimmed; empty counts as unset), else
// <config>/olvy/studio-state.json, else the same under the temporary folder
// when there is no configuration folder.
std::filesystem::path state_path();

// The file's text: the eleven keys in their fixed order, pretty, no final
// line feed.
std::string state_text(const StudioState& state);
// Reads the text strictly: all eleven keys, none twice, numbers in range;
// the positional array form is taken too.
CliResult<StudioState> parse_state(std::string_view text);

// Written privately (0600, new folders 0700).
Status write_state(const StudioState& state);
CliResult<StudioState> read_state();
// The file's text as it is now, for readers of a part of it.
CliResult<std::string> read_state_text();

// The token's expiry: none for a lifetime of 0, else start plus lifetime,
// saturating.
std::optional<std::uint64_t> expires_at(std::uint64_t started_at_epoch, std::uint64_t token_ttl);

// The lock `up` and `down` hold from start to end (see sys/service); none
// where the state lies in another user's folder.
CliResult<sys::HeldLock> lock_state();

// How `up` starts the UI host (the arguments after the program's name) and
// the server (its environment); what they still show of it names them.
std::vector<std::string> ui_host_arguments(const std::string& host, std::uint16_t port, const std::string& ui_dir);
sys::process::EnvChanges server_environment(std::uint16_t port, const std::string& connections_file);

// The three services a state records. Each is judged ours before anything
// is said about it or done to it: the UI host and the agent by their exact
// command lines, the server by its environment, each leading its own
// session. A recorded id the system gave to another process since is
// neither running nor stopped.
enum class Service { Ui, Server, Agent };
bool is_pid_running(const StudioState& state, Service service);
void stop_pid(const StudioState& state, Service service);
// Whether "{host}:{port}" accepts a connection within 250 ms on some
// resolved address.
bool tcp_reachable(const std::string& host, std::uint16_t port);

std::string ui_url(const std::string& host, std::uint16_t port);
std::string server_url(const std::string& host, std::uint16_t port);
std::string agent_url(const std::string& host, std::uint16_t port);

Status run_status(OutputMode mode);
Status run_down(OutputMode mode);

}  // namespace cli::commands::studio
