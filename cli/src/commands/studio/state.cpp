/*
 * Keeps the record of a running studio as one JSON file and acts on the three processes it names.
 * Reads and writes first ask `locate` for the path and refuse a file that `planted` rejects, so a
 * stranger's record looks like none at all. `run_status` and `run_down` start from `read_state`,
 * then rebuild from the recorded values what each service was started with, and a process is
 * reported or stopped only when it matches. The functions that build the start arguments and the
 * environment therefore serve both the start and the later recognition. `run_down` takes the lock
 * before it reads, while `run_status` reads without it.
 */
#include "commands/studio/state.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "commands/db/agent.hpp"
#include "json.hpp"
#include "output/output.hpp"
#include "sys/atomic_file.hpp"
#include "sys/json_file.hpp"
#include "sys/paths.hpp"
#include "sys/read_file.hpp"
#include "sys/service.hpp"
#include "sys/socket_server.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/text.hpp"

namespace cli::commands::studio {

namespace fs = std::filesystem;
namespace service = sys::service;

constexpr const char* kStudioWaitingNote = "waiting for another `studio up` or `studio down` to finish";

// The file is read and written from this one table, keys in its order.
const sys::json_file::Record<StudioState>& json_record(const StudioState*) {
    using sys::json_file::required;
    // Built once, on the first call, and shared afterwards. The unnamed pointer parameter carries
    // only its type, so each record struct can have its own `json_record` overload.
    static const sys::json_file::Record<StudioState> record(
        "StudioState", {
                           required("host", &StudioState::host),
                           required("ui_port", &StudioState::ui_port),
                           required("server_port", &StudioState::server_port),
                           required("agent_port", &StudioState::agent_port),
                           required("ui_pid", &StudioState::ui_pid),
                           required("server_pid", &StudioState::server_pid),
                           required("agent_pid", &StudioState::agent_pid),
                           required("agent_token", &StudioState::agent_token),
                           required("token_ttl", &StudioState::token_ttl),
                           required("started_at_epoch", &StudioState::started_at_epoch),
                           required("connections_file", &StudioState::connections_file),
                       });
    return record;
}

namespace {

struct Located {
    fs::path path;
    bool in_temp = false;
};

// The first source that yields a path wins: a variable that is empty or not UTF-8 falls through to
// the configuration folder. Only the last fallback sets `in_temp`, which is what turns on the
// ownership test in `planted`.
Located locate() {
    const char* set = std::getenv("OLVY_STUDIO_STATE_PATH");
    if (set != nullptr && *set != '\0' && sys::is_valid_utf8(set)) return {fs::path(set), false};
    if (auto config = sys::user_config_dir()) return {*config / "olvy" / "studio-state.json", false};
    return {sys::temp_dir() / "olvy" / "studio-state.json", true};
}

// In the shared temporary folder the state is only ours when we own both
// the "olvy" folder and the file: another user could plant either there.
bool planted(const Located& where) {
    return where.in_temp && sys::planted_by_another_user(where.path);
}

// Rebuilds from the record what `up` gave the service. The UI host fills only `command_lines`, the
// server only `environment`.
service::Identity identity_of(const StudioState& state, Service which) {
    service::Identity identity;
    switch (which) {
        case Service::Ui: {
            // The UI folder is not recorded: any one argument stands there.
            const auto args = ui_host_arguments(state.host, state.ui_port, "");
            // Copying into optionals lets a slot be left open. Of the eight arguments the last,
            // the value of `--ui-dir`, is emptied on the next line, so `ui_host_arguments` must
            // keep that value at the end.
            identity.command_lines.emplace_back(args.begin(), args.end());
            identity.command_lines.back().back().reset();
            break;
        }
        case Service::Agent:
            // Whether it may read secrets is not recorded either.
            return db::agent_identity(state.host, state.agent_port, state.agent_token, state.token_ttl,
                                      state.started_at_epoch, std::nullopt);
        // Each pair becomes one "NAME=value" entry, so a server recorded on port 4000 is looked
        // for by "STUDIO_PORT=4000" together with its connections file.
        case Service::Server:
            // Not our program, so not its command line: what `up` gave it.
            for (const auto& [name, value] : server_environment(state.server_port, state.connections_file))
                identity.environment.push_back(name + "=" + value.value_or(""));
            break;
    }
    return identity;
}

std::uint32_t pid_of(const StudioState& state, Service service) {
    switch (service) {
        case Service::Ui: return state.ui_pid;
        case Service::Server: return state.server_pid;
        case Service::Agent: return state.agent_pid;
    }
    // Reached only by a value outside the enumerators, since each of the three returns above.
    return 0;
}

// A token that does not expire shows up as JSON null, not as 0 or a missing key.
JsonValue expiry_json(const StudioState& state) {
    return json::or_null(expires_at(state.started_at_epoch, state.token_ttl));
}

}  // namespace

// Works the path out afresh on each call and does not ask who owns it; callers that open the file
// go through `planted` themselves.
fs::path state_path() { return locate().path; }

// A planted location yields an empty lock and not an error, so `run_down` carries on, finds no
// readable state and reports that nothing was running.
CliResult<sys::HeldLock> lock_state() {
    const Located where = locate();
    if (planted(where)) return sys::HeldLock();
    return service::hold_state_lock(where.path, kStudioWaitingNote);
}

// `identity_of` compares a live process with this same list. Changing its wording or order makes a
// UI host started with the former list unrecognisable to `status` and `down`.
std::vector<std::string> ui_host_arguments(const std::string& host, std::uint16_t port, const std::string& ui_dir) {
    return {"studio", "run-ui", "--host", host, "--port", std::to_string(port), "--ui-dir", ui_dir};
}

sys::process::EnvChanges server_environment(std::uint16_t port, const std::string& connections_file) {
    return {{"STUDIO_PORT", std::to_string(port)}, {"STUDIO_CONNECTIONS_FILE", connections_file}};
}

std::string state_text(const StudioState& s) { return sys::json_file::text_of(s); }

CliResult<StudioState> parse_state(std::string_view text) { return sys::json_file::parse_as<StudioState>(text); }

// Ownership is tested before anything is created, so a refused location is left untouched.
Status write_state(const StudioState& state) {
    const Located where = locate();
    const fs::path& path = where.path;
    if (planted(where)) return CliError("owned by another user").context("failed to write " + path.string());
    // A bare file name such as "state.json" has an empty parent, and then there is no folder to
    // create.
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
        if (auto err = sys::create_directories(dir, sys::kPrivateDirMode))
            return CliError(*err).context("failed to create " + dir.string());
    }
    // The file has to change in one step because `run_status` and the UI host read it without the
    // lock; a half-written text would fail to parse.
    if (auto err = sys::write_file_atomic(path, state_text(state), sys::kPrivateFileMode))
        return CliError(*err).context("failed to write " + path.string());
    return ok();
}

CliResult<std::string> read_state_text() {
    const Located where = locate();
    const fs::path& path = where.path;
    // Worded like an absent file, so callers treat a planted record and a missing one alike.
    if (planted(where)) return CliError("no such file").context("failed to read " + path.string());
    std::string text;
    if (auto err = sys::read_whole_file(path, text)) return CliError(*err).context("failed to read " + path.string());
    if (!sys::is_valid_utf8(text))
        return CliError("stream did not contain valid UTF-8").context("failed to read " + path.string());
    return text;
}

CliResult<StudioState> read_state() {
    OLVY_TRY_ASSIGN(std::string text, read_state_text());
    // A read failure has already returned with its own context; only a text that does not parse
    // gets "failed to decode".
    auto parsed = parse_state(text);
    if (!parsed) return std::move(parsed).error().context("failed to decode " + state_path().string());
    return parsed;
}

std::optional<std::uint64_t> expires_at(std::uint64_t started_at_epoch, std::uint64_t token_ttl) {
    if (token_ttl == 0) return std::nullopt;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Testing against `max - token_ttl` avoids the overflow that adding first would cause. Start
    // 100 and lifetime 50 give 150; a start of max - 10 with lifetime 50 gives max, where the
    // plain sum would wrap round to 39.
    return started_at_epoch > max - token_ttl ? max : started_at_epoch + token_ttl;
}

bool is_pid_running(const StudioState& state, Service which) {
    return service::is_ours(pid_of(state, which), identity_of(state, which));
}

// The outcome is dropped on purpose of the signature: `run_down` goes on to the next service
// whatever happened to this one.
void stop_pid(const StudioState& state, Service which) {
    (void)service::stop(pid_of(state, which), identity_of(state, which), std::chrono::milliseconds(1000));
}

bool tcp_reachable(const std::string& host, std::uint16_t port) {
    auto addresses = sys::socket_server::resolve(host, port);
    if (!addresses) return false;
    // Addresses are tried one after another and the first success ends the search. The limit
    // applies to each, so three silent addresses take up to 750 ms.
    for (const auto& a : *addresses) {
        sys::tcp_connect::Endpoint endpoint;
        endpoint.address = a.storage;
        endpoint.length = a.length;
        if (sys::tcp_connect::connect_within(endpoint, std::chrono::milliseconds(250))) return true;
    }
    return false;
}

std::string ui_url(const std::string& host, std::uint16_t port) { return "http://" + host + ":" + std::to_string(port); }
std::string server_url(const std::string& host, std::uint16_t port) { return ui_url(host, port) + "/api"; }
std::string agent_url(const std::string& host, std::uint16_t port) { return ui_url(host, port); }

Status run_status(OutputMode mode) {
    auto read = read_state();
    // Any failure to read the state counts as not running. The JSON payload carries real booleans,
    // the text pairs the same values as words.
    if (!read) {
        JsonValue payload = {
            {"status", "not_running"}, {"ui_alive", false}, {"server_alive", false}, {"agent_alive", false}};
        return output::print_payload(
            mode, {{"status", "not_running"}, {"ui_alive", "false"}, {"server_alive", "false"}, {"agent_alive", "false"}},
            payload);
    }
    const StudioState& s = read.value();
    auto alive = [&](Service service, std::uint16_t port) {
        // Both tests are needed: the process may be alive but not listening yet, or another
        // program may hold the port. The connection is tried only once the process has matched.
        return is_pid_running(s, service) && tcp_reachable(s.host, port);
    };
    const bool ui = alive(Service::Ui, s.ui_port);
    const bool server = alive(Service::Server, s.server_port);
    const bool agent = alive(Service::Agent, s.agent_port);
    // One service down is enough for "degraded", and so are all three, because the record still
    // exists.
    const std::string status = ui && server && agent ? "running" : "degraded";
    JsonValue payload = {
        {"status", status},
        {"ui_url", ui_url(s.host, s.ui_port)},
        {"server_url", server_url(s.host, s.server_port)},
        {"agent_url", agent_url(s.host, s.agent_port)},
        {"ui_pid", s.ui_pid},
        {"server_pid", s.server_pid},
        {"agent_pid", s.agent_pid},
        {"ui_alive", ui},
        {"server_alive", server},
        {"agent_alive", agent},
        {"agent_token", s.agent_token},
        {"expires_at_epoch", expiry_json(s)},
        {"connections_file", s.connections_file},
    };
    // The text pairs leave out the process ids, the single alive flags, the expiry and the agent's
    // token, which are in the payload only.
    return output::print_payload(mode,
                                 {{"status", status},
                                  {"ui_url", ui_url(s.host, s.ui_port)},
                                  {"server_url", server_url(s.host, s.server_port)},
                                  {"agent_url", agent_url(s.host, s.agent_port)},
                                  {"connections_file", s.connections_file}},
                                 payload);
}

Status run_down(OutputMode mode) {
    // Taken before the read and held until the function returns, so an `up` that holds the same
    // lock cannot replace the record between the read and the removal.
    OLVY_TRY_ASSIGN(const sys::HeldLock lock, lock_state());
    auto read = read_state();
    if (!read) {
        return output::print_payload(mode, {{"status", "stopped"}, {"detail", "no_runtime_state"}},
                                     JsonValue{{"status", "stopped"}, {"detail", "no_runtime_state"}});
    }
    for (Service service : {Service::Ui, Service::Server, Service::Agent}) stop_pid(read.value(), service);
    // The record goes last: if the command is interrupted while stopping services, the ids are
    // still there for the next `down`.
    const fs::path path = state_path();
    if (auto failure = sys::remove_record_file(path))
        return CliError(*failure).context("failed to remove " + path.string());
    return output::print_payload(mode, {{"status", "stopped"}}, JsonValue{{"status", "stopped"}});
}

}  // namespace cli::commands::studio
