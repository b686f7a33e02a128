// The agent's lifecycle: its state file, the health ping, and the commands
// that start, inspect, stop and run it.
#include <cstdlib>
#include <limits>
#include <sys/stat.h>

#include "commands/db/agent.hpp"
#include "commands/db/postgres.hpp"
#include "output/output.hpp"
#include "sys/atomic_file.hpp"
#include "sys/clock.hpp"
#include "sys/json_file.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "sys/random.hpp"
#include "sys/read_file.hpp"
#include "sys/stdio.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::commands::db {

namespace fs = std::filesystem;
namespace net = sys::socket_server;
namespace process = sys::process;

namespace {

constexpr const char* kStateFileName = "db-agent-state.json";
constexpr const char* kHealthRequest = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::chrono::milliseconds kPingBound{300};
constexpr int kReadyAttempts = 30;
constexpr std::chrono::milliseconds kReadyPause{100};
constexpr std::chrono::milliseconds kStopWait{1000};
constexpr const char* kAgentWaitingNote = "waiting for another `db agent start` or `db agent stop` to finish";

// One candidate path, and whether it lies in the temporary folder, where
// another user may have put a file or a link in our way.
struct StatePath {
    fs::path path;
    bool shared_folder = false;
};

std::vector<StatePath> candidate_paths() {
    std::vector<StatePath> out;
    if (auto given = sys::env("OLVY_DB_AGENT_STATE_PATH"); given && sys::is_valid_utf8(*given)) {
        std::string trimmed = sys::trim(*given);
        if (!trimmed.empty()) out.push_back({fs::path(trimmed), false});
    }
    if (auto config = sys::user_config_dir()) out.push_back({*config / "olvy" / kStateFileName, false});
    out.push_back({sys::temp_dir() / "olvy" / kStateFileName, true});
    return out;
}

// Another user's `olvy` folder or file in the temporary folder is not ours
// to read, write through or remove: as if it were not there.
bool usable(const StatePath& candidate) {
    return !candidate.shared_folder || !sys::planted_by_another_user(candidate.path);
}

// Only a regular file holds a record: a device, a FIFO or a folder the
// operator named (as root, "/dev/null" for "keep none") is a place that
// takes none, and is never replaced or removed.
bool has_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string address_of(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// What start, status and stop show of a state, as rows and as JSON members.
JsonValue state_payload(const DbAgentState& state, const char* status) {
    return JsonValue{{"status", status},
                     {"pid", state.pid},
                     {"host", state.host},
                     {"port", state.port},
                     {"token", state.token},
                     {"allow_secrets_read", state.allow_secrets_read},
                     {"token_ttl", state.token_ttl},
                     {"started_at_epoch", state.started_at_epoch},
                     {"expires_at_epoch", json::or_null(token_expiry(state.started_at_epoch, state.token_ttl))}};
}

// `host` as `db agent start` accepts it: trimmed and lower-cased,
// "localhost", "::1" or an IPv4 address in 127.0.0.0/8.
bool is_agent_host(const std::string& host) {
    const std::string h = sys::ascii_lower(sys::trim(host));
    return h != "[::1]" && sys::url::is_loopback_host(h);
}

// Where start records its agent, with the room for the record taken.
struct StatePlace {
    fs::path path;
    sys::PreparedWrite write;
};

// The first place that will take a record of `room` bytes, settled before
// any agent is started. A record left at a place before it, which will not
// take the new one, would be found first and hide the new agent: that is an
// error of its own.
CliResult<StatePlace> reserve_state_place(std::size_t room) {
    for (const StatePath& candidate : candidate_paths()) {
        const fs::path parent = candidate.path.parent_path();
        if (parent.empty() || !usable(candidate)) continue;
        StatePlace place{candidate.path, {}};
        auto failure = sys::create_directories(parent, sys::kPrivateDirMode);
        if (!failure) failure = sys::PreparedWrite::prepare(candidate.path, room, sys::kPrivateFileMode, place.write);
        if (!failure) return place;
        if (has_file(candidate.path)) return CliError(*failure).context("failed to write " + candidate.path.string());
    }
    return CliError("failed to persist db-agent state in available locations");
}

sys::service::Identity recorded_identity(const DbAgentState& state) {
    return agent_identity(state.host, state.port, state.token, state.token_ttl, state.started_at_epoch,
                          state.allow_secrets_read);
}

// Start and stop hold the lock of the place a start writes to, so that a
// run that comes later sees what the one before it left.
CliResult<sys::HeldLock> lock_agent_state() {
    for (const StatePath& candidate : candidate_paths()) {
        const fs::path parent = candidate.path.parent_path();
        if (parent.empty() || !usable(candidate)) continue;
        if (sys::create_directories(parent, sys::kPrivateDirMode)) continue;
        return sys::service::hold_state_lock(candidate.path, kAgentWaitingNote);
    }
    // Nowhere to write a state: a start fails at that, a stop finds none.
    return sys::HeldLock();
}

}  // namespace

// Found by the record reader and writer through argument-dependent lookup;
// the table's order is the file's.
const sys::json_file::Record<DbAgentState>& json_record(const DbAgentState*) {
    using sys::json_file::required;
    static const sys::json_file::Record<DbAgentState> record(
        "DbAgentState", {required("pid", &DbAgentState::pid), required("host", &DbAgentState::host),
                         required("port", &DbAgentState::port), required("token", &DbAgentState::token),
                         required("token_ttl", &DbAgentState::token_ttl),
                         required("allow_secrets_read", &DbAgentState::allow_secrets_read),
                         required("started_at_epoch", &DbAgentState::started_at_epoch)});
    return record;
}

std::string agent_state_text(const DbAgentState& state) { return sys::json_file::text_of(state); }

CliResult<DbAgentState> parse_agent_state(std::string_view text) {
    return sys::json_file::parse_as<DbAgentState>(text);
}

bool ping_agent(const std::string& host, std::uint16_t port) {
    auto addresses = net::resolve(host, port);
    if (!addresses) return false;
    for (const net::Address& address : *addresses) {
        sys::tcp_connect::Endpoint endpoint;
        endpoint.address = address.storage;
        endpoint.length = address.length;
        auto connection = sys::tcp_connect::connect_within(endpoint, kPingBound);
        if (!connection) continue;
        if (!connection->write_all(kHealthRequest, net::Clock::now() + kPingBound)) return false;
        // One read: a reply split before "200 OK" does not count.
        auto reply = connection->read_request({net::Clock::now() + kPingBound, 128, net::ReadUntil::FirstBytes});
        if (reply.end != net::Received::End::Complete) return false;
        return sys::lossy_utf8(reply.bytes).find("200 OK") != std::string::npos;
    }
    return false;
}

std::vector<std::string> agent_run_arguments(const std::string& host, std::uint16_t port, std::uint64_t token_ttl,
                                             std::uint64_t started_at_epoch, bool allow_secrets_read) {
    std::vector<std::string> args = {"db",          "agent",       "run", "--host",
                                     host,          "--port",      std::to_string(port), "--token-ttl",
                                     std::to_string(token_ttl), "--started-at-epoch", std::to_string(started_at_epoch)};
    if (allow_secrets_read) args.push_back("--allow-secrets-read");
    return args;
}

sys::service::Identity agent_identity(const std::string& host, std::uint16_t port, const std::string& token,
                                      std::uint64_t token_ttl, std::uint64_t started_at_epoch,
                                      std::optional<bool> allow_secrets_read) {
    sys::service::Identity identity;
    const std::vector<bool> flags = allow_secrets_read ? std::vector<bool>{*allow_secrets_read}
                                                       : std::vector<bool>{false, true};
    for (bool flag : flags) {
        std::vector<std::string> args = agent_run_arguments(host, port, token_ttl, started_at_epoch, flag);
        identity.command_lines.emplace_back(args.begin(), args.end());
        const auto after_port = args.begin() + 7;
        args.insert(after_port, {"--token", token});
        identity.command_lines.emplace_back(args.begin(), args.end());
    }
    return identity;
}

CliResult<std::vector<fs::path>> state_paths() {
    std::vector<fs::path> out;
    for (const StatePath& candidate : candidate_paths()) out.push_back(candidate.path);
    return out;
}

namespace {

// The record at one place; nullopt where there is none.
std::optional<CliResult<DbAgentState>> read_state_at(const StatePath& candidate) {
    if (!usable(candidate) || !has_file(candidate.path)) return std::nullopt;
    const std::string shown = candidate.path.string();
    std::string text;
    if (auto failure = sys::read_whole_file(candidate.path, text))
        return CliResult<DbAgentState>(CliError(*failure).context("failed to read " + shown));
    auto state = parse_agent_state(text);
    if (!state) return CliResult<DbAgentState>(std::move(state).error().context("failed to decode " + shown));
    return state;
}

// Every record that reads, in the order of the places.
std::vector<DbAgentState> every_record() {
    std::vector<DbAgentState> out;
    for (const StatePath& candidate : candidate_paths())
        if (auto state = read_state_at(candidate); state && *state) out.push_back(std::move(*state).value());
    return out;
}

// The agent that start, status and stop go by: the first recorded one that
// still runs, wherever it is recorded, since a stale record before it hides
// nothing; else the first record, as read_agent_state finds it. Stop passes
// over a place whose file reads as no record (notes the variable names), so
// that a dead agent's record after it is still found and cleared.
CliResult<DbAgentState> find_agent_state(bool pass_over_non_records = false) {
    std::vector<DbAgentState> records = every_record();
    for (DbAgentState& state : records)
        if (sys::service::is_ours(state.pid, recorded_identity(state))) return std::move(state);
    if (pass_over_non_records && !records.empty()) return std::move(records.front());
    return read_agent_state();
}

}  // namespace

CliResult<DbAgentState> read_agent_state() {
    for (const StatePath& candidate : candidate_paths())
        if (auto state = read_state_at(candidate)) return std::move(*state);
    return CliError("failed to read db-agent state: no state file found");
}

Status clear_agent_state() {
    for (const StatePath& candidate : candidate_paths()) {
        // Only what reads as a record goes: the variable may name a file of
        // the operator's that never was one.
        auto state = read_state_at(candidate);
        if (!state || !*state) continue;
        if (auto failure = sys::remove_record_file(candidate.path))
            return CliError(*failure).context("failed to remove " + candidate.path.string());
    }
    return ok();
}

Status run_agent_start(const DbAgentStartCommand& command, OutputMode mode) {
    if (!is_agent_host(command.host)) return CliError("invalid host: db agent host must be localhost only");
    if (command.port == 0) return CliError("invalid port: db agent port must not be 0");

    OLVY_TRY_ASSIGN(const sys::HeldLock lock, lock_agent_state());
    // An agent that is still the recorded one keeps its record, busy or not.
    if (auto recorded = find_agent_state(); recorded && sys::service::is_ours(recorded->pid, recorded_identity(*recorded))) {
        const DbAgentState& s = *recorded;
        return output::print_payload(
            mode, {{"status", "already_running"}, {"pid", std::to_string(s.pid)}, {"address", address_of(s.host, s.port)}},
            JsonValue{{"status", "already_running"}, {"pid", s.pid}, {"host", s.host}, {"port", s.port}});
    }

    DbAgentState state;
    state.host = command.host;
    state.port = command.port;
    state.token_ttl = command.token_ttl;
    state.allow_secrets_read = command.allow_secrets_read;
    state.token = sys::random_token(24);
    state.started_at_epoch = sys::epoch_seconds();

    DbAgentState widest = state;
    widest.pid = std::numeric_limits<std::uint32_t>::max();
    OLVY_TRY_ASSIGN(StatePlace place, reserve_state_place(agent_state_text(widest).size()));

    auto exe = process::executable_path();
    if (!exe) return std::move(exe).error().context("failed to resolve olvy executable path");
    process::DetachedOptions how;
    how.env = {{kAgentTokenVariable, state.token}};
    // A start that fails or is interrupted from here on takes its own child
    // with it.
    sys::service::Launch launch;
    auto pid = launch.spawn(
        exe->string(),
        agent_run_arguments(state.host, state.port, state.token_ttl, state.started_at_epoch, state.allow_secrets_read),
        how);
    if (!pid) return std::move(pid).error().context("failed to spawn db agent");
    state.pid = static_cast<std::uint32_t>(*pid);
    OLVY_TRY(launch.record([&]() -> CliResult<fs::path> {
        if (auto failure = place.write.commit(agent_state_text(state)))
            return CliError(*failure).context("failed to write " + place.path.string());
        return place.path;
    }));
    // Ready once our agent answers and holds the port itself: another
    // program there may answer the ping while our agent could not bind.
    sys::service::Readiness readiness;
    readiness.child = *pid;
    readiness.host = state.host;
    readiness.port = state.port;
    readiness.attempts = kReadyAttempts;
    readiness.pause = kReadyPause;
    readiness.connect_bound = kPingBound;
    readiness.answers = [&] { return ping_agent(state.host, state.port); };
    if (!launch.wait_ready(readiness)) {
        // The records go only once nothing of the agent runs.
        if (launch.take_back()) (void)clear_agent_state();
        return CliError("db agent failed to become ready on " + address_of(state.host, state.port));
    }
    launch.keep();

    JsonValue payload = state_payload(state, "running");
    payload["security_banner"] = "Local DB agent is bound to localhost. Keep token private. Run `olvy db agent stop` when done.";
    auto expiry = token_expiry(state.started_at_epoch, state.token_ttl);
    return output::print_payload(mode,
                                 {{"status", "running"},
                                  {"pid", std::to_string(state.pid)},
                                  {"address", address_of(state.host, state.port)},
                                  {"token", state.token},
                                  {"expires_at_epoch", expiry ? std::to_string(*expiry) : "never"},
                                  {"security_banner", "Local DB agent is localhost-only and token-protected; stop it after use"}},
                                 payload);
}

Status run_agent_status(OutputMode mode) {
    auto recorded = find_agent_state();
    if (!recorded) return std::move(recorded).error().context("db agent is not configured; run `olvy db agent start`");
    const DbAgentState& s = *recorded;
    // Whatever answers on the port of an agent that died is not the agent.
    const char* status =
        sys::service::is_ours(s.pid, recorded_identity(s)) && ping_agent(s.host, s.port) ? "running" : "stopped";
    return output::print_payload(mode,
                                 {{"status", status},
                                  {"pid", std::to_string(s.pid)},
                                  {"address", address_of(s.host, s.port)},
                                  {"allow_secrets_read", s.allow_secrets_read ? "true" : "false"}},
                                 state_payload(s, status));
}

Status run_agent_stop(OutputMode mode) {
    OLVY_TRY_ASSIGN(const sys::HeldLock lock, lock_agent_state());
    auto recorded = find_agent_state(/*pass_over_non_records=*/true);
    if (!recorded) return std::move(recorded).error().context("db agent is not configured; nothing to stop");
    const DbAgentState& s = *recorded;
    // Only an agent we started, with its session: a recorded id may since
    // belong to another process. Every record goes below, so every agent
    // recorded goes first.
    for (const DbAgentState& each : every_record()) sys::service::stop(each.pid, recorded_identity(each), kStopWait);
    OLVY_TRY(clear_agent_state());
    return output::print_payload(mode, {{"status", "stopped"}, {"pid", std::to_string(s.pid)}},
                                 JsonValue{{"status", "stopped"}, {"pid", s.pid}});
}

net::Served judge_agent_request(const net::Received& received, const DbAgentRunCommand& options) {
    // Whatever went wrong with one client is not the next one's business.
    auto reply = handle_agent_request(received.bytes, options, received.wanted);
    return net::Served{reply ? std::optional<std::string>(std::move(*reply)) : std::nullopt, false};
}

Status run_agent_run(const DbAgentRunCommand& command) {
    // The token is in `command` now; docker and the other children of a
    // discovery do not get it.
    ::unsetenv(kAgentTokenVariable);
    auto listener = net::Listener::bind(command.host, command.port);
    if (!listener)
        return std::move(listener).error().context("failed to bind db agent to " +
                                                   address_of(command.host, command.port));
    // Set before any request thread runs, so none sees the environment change.
    db_postgres::drop_libpq_environment();
    auto judge = [&](const net::Received& received) { return judge_agent_request(received, command); };
    net::ServeLimits limits = net::service_limits();
    limits.whole = agent_request_whole;
    return net::serve_for_good(*listener, limits, judge);
}

}  // namespace cli::commands::db
