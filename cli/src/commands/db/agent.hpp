// The local database agent: this program run as a small token-guarded HTTP
// service on a loopback address (`db agent run`), its HTTP interface, and the
// commands that start, inspect and stop it through its state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "commands/db/discovery.hpp"
#include "commands/db/types.hpp"
#include "error.hpp"
#include "json.hpp"
#include "sys/service.hpp"
#include "sys/socket_server.hpp"

namespace cli::commands::db {

// ------------------------------------------------------------ HTTP interface

// What the agent takes from a request: the text of its first bytes with
// invalid UTF-8 replaced, split into these parts. Missing parts are empty.
struct AgentRequest {
    std::string method;
    std::string path;           // the target up to "?", as received
    std::string authorization;  // the last Authorization header, trimmed
    std::string origin;         // the last Origin header, trimmed
    std::string body;           // after the first "\r\n\r\n"
    // A well-formed head with no Host line, an empty one or a loopback one,
    // and an Origin fit to echo.
    bool answerable = true;
};

AgentRequest parse_agent_request(std::string_view bytes);

// How many bytes in all a request whose first bytes are `bytes` announces
// with its Content-Length, at most `cap`; nullopt when it announces nothing
// beyond what has arrived (no header end, no Content-Length, or a body
// already complete).
std::optional<std::size_t> announced_request_size(std::string_view bytes, std::size_t cap);

// Start plus lifetime, saturating; nullopt for a lifetime of 0 (no expiry).
std::optional<std::uint64_t> token_expiry(std::uint64_t started_at_epoch, std::uint64_t token_ttl);
// Expired once the clock has passed the expiry second.
bool token_expired(std::uint64_t started_at_epoch, std::uint64_t token_ttl, std::uint64_t now_epoch);

enum class AgentRoute { Preflight, Health, TokenExpired, Unauthorized, Candidates, Test, Import, Enumerate, NotFound };

AgentRoute route_agent_request(const AgentRequest& request, std::string_view token, bool expired);

// The health object for a token started at `started_at_epoch` with `token_ttl`.
JsonValue agent_health(std::uint64_t started_at_epoch, std::uint64_t token_ttl, std::uint64_t now_epoch);

// The whole response: head lines in their fixed order and the compact body.
std::string agent_response(std::uint16_t status, const JsonValue& body, std::string_view origin);

struct AgentTestRequest {
    std::optional<std::string> id;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

struct AgentImportRequest {
    bool all = false;
    std::vector<std::string> ids;
    std::optional<std::string> group;
    bool overwrite = false;
    bool allow_secrets_read = false;
};

// The bodies of the three POST routes, read strictly (an object, or an array
// of the values in field order); AgentEnumerateRequest belongs to discovery.
CliResult<AgentTestRequest> read_agent_test_request(std::string_view body);
CliResult<AgentImportRequest> read_agent_import_request(std::string_view body);
CliResult<AgentEnumerateRequest> read_agent_enumerate_request(std::string_view body);

// Whether the first bytes of a request are all the agent reads of it: they
// announce no body beyond what has arrived (the cap counted).
bool agent_request_whole(std::string_view bytes);

// The whole response to a request given as the bytes read, or the error for
// which its connection is closed without one. Safe to call on several
// threads at once: the connections file is changed under its lock. An
// import holds `wanted` just before it writes, and writes nothing once its
// connection was given up.
CliResult<std::string> handle_agent_request(std::string_view request, const DbAgentRunCommand& options,
                                            const sys::socket_server::Wanted& wanted = {});

// What `db agent run` makes of one request `serve` received: the response,
// or none (the connection closed unanswered).
sys::socket_server::Served judge_agent_request(const sys::socket_server::Received& received,
                                               const DbAgentRunCommand& options);

// ------------------------------------------------------------------ lifecycle

struct DbAgentState {
    std::uint32_t pid = 0;
    std::string host;
    std::uint16_t port = 0;
    std::string token;
    std::uint64_t token_ttl = 0;
    bool allow_secrets_read = false;
    std::uint64_t started_at_epoch = 0;

    bool operator==(const DbAgentState&) const = default;
};

// The state file's text: its seven keys in their fixed order, pretty.
std::string agent_state_text(const DbAgentState& state);
CliResult<DbAgentState> parse_agent_state(std::string_view text);

// The arguments after the program's name with which a starter runs the
// agent (`db agent start`, `studio up`); the token goes in the environment
// (kAgentTokenVariable).
std::vector<std::string> agent_run_arguments(const std::string& host, std::uint16_t port, std::uint64_t token_ttl,
                                             std::uint64_t started_at_epoch, bool allow_secrets_read);
// What an agent started so still shows of itself. With `allow_secrets_read`
// unknown, either form. An agent started while the token still travelled on
// the command line shows it there, after the port.
sys::service::Identity agent_identity(const std::string& host, std::uint16_t port, const std::string& token,
                                      std::uint64_t token_ttl, std::uint64_t started_at_epoch,
                                      std::optional<bool> allow_secrets_read);

CliResult<std::vector<std::filesystem::path>> state_paths();
CliResult<DbAgentState> read_agent_state();
// Removes, at every place, what reads as a record (a dead agent's too);
// anything else stays as it is.
Status clear_agent_state();
bool ping_agent(const std::string& host, std::uint16_t port);

Status run_agent_start(const DbAgentStartCommand& command, OutputMode mode);
Status run_agent_status(OutputMode mode);
Status run_agent_stop(OutputMode mode);
Status run_agent_run(const DbAgentRunCommand& command);

}  // namespace cli::commands::db
