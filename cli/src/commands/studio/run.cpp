#include "commands/studio/run.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "commands/db/agent.hpp"
#include "commands/studio/state.hpp"
#include "commands/studio/ui_server.hpp"
#include "output/output.hpp"
#include "sys/atomic_file.hpp"
#include "sys/base64.hpp"
#include "sys/browser.hpp"
#include "sys/clock.hpp"
#include "sys/literal.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "sys/random.hpp"
#include "sys/service.hpp"
#include "sys/socket_server.hpp"
#include "sys/text.hpp"

namespace cli::commands::studio {

namespace fs = std::filesystem;
namespace process = sys::process;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kUiPort = 43117;
constexpr std::uint16_t kServerPort = 43118;
constexpr std::uint16_t kAgentPort = 43119;

const char* env_raw(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !sys::is_valid_utf8(value)) return nullptr;
    return value;
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A build tool's own report goes to our standard error: standard output
// carries only our result. It runs in a process group of its own, so that
// a signal that ends us stops the steps it started too; from there a read
// of the terminal would fail, so it reads nothing.
Status build(const std::string& program, const fs::path& dir, const std::string& cannot_run,
             const std::string& failed) {
    process::Options options;
    options.cwd = dir;
    options.own_group = true;
    options.stdin_mode = process::Input::Null;
    options.stdout_mode = process::Output::ToStderr;
    options.stderr_mode = process::Output::Inherit;
    const std::vector<std::string> args =
        program == "bun" ? std::vector<std::string>{"run", "build"} : std::vector<std::string>{"build"};
    process::Outcome outcome = process::run(program, args, options);
    if (!outcome.started) return CliError(outcome.error_text).context(cannot_run);
    if (!outcome.succeeded()) return CliError(failed);
    return ok();
}

Status print_already_running(const StudioState& s, OutputMode mode) {
    const std::string ui = ui_url(s.host, s.ui_port), server = server_url(s.host, s.server_port),
                      agent = agent_url(s.host, s.agent_port);
    return output::print_payload(
        mode, {{"status", "already_running"}, {"ui_url", ui}, {"server_url", server}, {"agent_url", agent}},
        JsonValue{{"status", "already_running"}, {"ui_url", ui}, {"server_url", server}, {"agent_url", agent}});
}

Status print_started(const StudioState& s, OutputMode mode) {
    const std::string ui = ui_url(s.host, s.ui_port), server = server_url(s.host, s.server_port),
                      agent = agent_url(s.host, s.agent_port);
    JsonValue payload = {
        {"status", "running"},
        {"ui_url", ui},
        {"server_url", server},
        {"agent_url", agent},
        {"agent_token", s.agent_token},
        {"expires_at_epoch", json::or_null(expires_at(s.started_at_epoch, s.token_ttl))},
        {"connections_file", s.connections_file},
        {"security_banner", "Localhost-only Studio runtime. Keep token private and run `olvy studio down` when done."},
    };
    return output::print_payload(mode,
                                 {{"status", "running"},
                                  {"ui_url", ui},
                                  {"server_url", server},
                                  {"agent_url", agent},
                                  {"agent_token", s.agent_token},
                                  {"connections_file", s.connections_file},
                                  {"security_banner", "localhost-only runtime; stop with `olvy studio down`"}},
                                 payload);
}

// `up` runs the server and the build tools of the tree it finds and serves
// its page where the agent's token is handed out, all by path; the build
// tools also look for their programs and settings in every folder above
// their own. So the way to the tree's folder `dir`, everything below it, and
// where its `studio` entry leads must be such that no other user can change
// them.
Status judge_studio(const fs::path& dir) {
    const sys::PathLookups lookups = sys::system_lookups();
    const fs::path studio = dir / "studio";
    auto fault = sys::judge_chain(studio, lookups);
    // A fault neither on the way to `dir` nor `studio` itself was met past
    // the `studio` link: that link, the operator's, is what they look for
    // first, as for any link of the tree. One that cannot be followed at all
    // is refused as the entry's own fault.
    if (fault && fault->kind != sys::PathFault::Kind::Uninspectable && fault->entry != studio &&
        !sys::judge_chain(dir, lookups))
        fault->link = studio;
    if (!fault) fault = sys::judge_tree(dir, lookups);
    if (!fault) return ok();
    return CliError("refusing the studio tree `" + dir.string() + "`: " + sys::describe(*fault) +
                    "; to use it anyway, set `OLVY_STUDIO_REPO_ROOT=" + sys::shell_word(dir.string()) + "`");
}

// What a build left is judged before it is run or served, or read by the
// next build: a tool may have made something writable by others anywhere in
// the tree.
Status judge_built(const SourceTree& tree) {
    if (tree.named) return ok();
    return judge_studio(tree.root);
}

}  // namespace

std::optional<std::string> env_string(const char* name) {
    const char* value = env_raw(name);
    if (value == nullptr) return std::nullopt;
    std::string trimmed = sys::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::uint16_t> env_u16(const char* name) {
    auto text = env_string(name);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_localhost_host(std::string_view host) {
    const std::string h = sys::ascii_lower(sys::trim(host));
    return h == "127.0.0.1" || h == "localhost";
}

CliResult<std::string> resolve_host(const std::optional<std::string>& option) {
    const std::string ui = option ? *option : env_string("OLVY_STUDIO_UI_HOST").value_or("127.0.0.1");
    const std::string server = env_string("OLVY_STUDIO_SERVER_HOST").value_or(ui);
    const std::string agent = env_string("OLVY_STUDIO_DB_AGENT_HOST").value_or(ui);
    if (!is_localhost_host(ui)) return CliError("invalid host: ui host must be localhost only");
    if (!is_localhost_host(server)) return CliError("invalid host: server host must be localhost only");
    if (!is_localhost_host(agent)) return CliError("invalid host: db agent host must be localhost only");
    if (server != ui || agent != ui) return CliError("host mismatch: ui/server/agent hosts must match and be localhost");
    return ui;
}

fs::path connections_file_path() {
    if (auto set = env_string("OLVY_STUDIO_CONNECTIONS_FILE")) return fs::path(*set);
    if (auto home = sys::home_dir()) return *home / ".olvy" / "studio.json";
    return fs::path(".olvy") / "studio.json";
}

CliResult<SourceTree> resolve_repo_root() {
    // The operator named this one; its text is read once, so that re-pointing
    // a link on the way later changes nothing of this studio.
    const char* set = env_raw("OLVY_STUDIO_REPO_ROOT");
    std::error_code ec;
    if (set != nullptr && *set != '\0') {
        const fs::path named = fs::canonical(fs::path(set), ec);
        if (!ec && path_exists(named / "studio")) return SourceTree{named, true};
    }
    // The nearest `studio` entry is the one meant, whatever it is: one that
    // cannot be followed is refused rather than passed over for another.
    OLVY_TRY_ASSIGN(fs::path dir, sys::current_dir());
    for (;;) {
        struct stat st {};
        if (::lstat((dir / "studio").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
            OLVY_TRY(judge_studio(dir));
            return SourceTree{dir, false};
        }
        fs::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = parent;
    }
    return CliError("unable to resolve repository root containing `studio/`");
}

CliResult<fs::path> resolve_ui_dir(const fs::path& root) {
    fs::path dir = root / "studio" / "ui" / "dist";
    if (path_exists(dir)) return dir;
    return CliError("studio ui dist not found; run `bun run build` in studio/ui first");
}

CliResult<fs::path> resolve_server_bin(const fs::path& root) {
    const char* set = env_raw("OLVY_STUDIO_SERVER_BIN");
    if (set != nullptr && *set != '\0' && path_exists(set)) return fs::path(set);
    fs::path bin = root / "studio" / "server" / "target" / "debug" / "olvy-studio-server";
    if (path_exists(bin)) return bin;
    return CliError("studio server binary not found; run `make build` in studio/server first");
}

CliResult<std::uint16_t> choose_port(const std::string& host, std::uint16_t preferred,
                                     std::set<std::uint16_t>& reserved) {
    for (unsigned offset = 0; offset < 64; ++offset) {
        const auto candidate = static_cast<std::uint16_t>(std::min<unsigned>(preferred + offset, 65535));
        // Port 0 would let the system pick a different port for each service.
        if (candidate == 0 || reserved.count(candidate) != 0) continue;
        auto probe = sys::socket_server::Listener::bind(host, candidate);
        if (!probe) continue;
        probe.value().close();
        reserved.insert(candidate);
        return candidate;
    }
    return CliError("failed to find a free localhost port near " + std::to_string(preferred));
}

std::string generate_token() { return sys::random_token(24); }

std::uint64_t current_epoch() { return sys::epoch_seconds(); }

Status wait_for_port(sys::service::Launch& launch, int child, const std::string& host, std::uint16_t port) {
    auto addresses = sys::socket_server::resolve(host, port);
    if (!addresses) return std::move(addresses).error().context("invalid socket address");
    if (addresses.value().empty()) return CliError("invalid socket address");
    sys::service::Readiness readiness;
    readiness.child = child;
    readiness.host = host;
    readiness.port = port;
    readiness.attempts = 50;
    readiness.pause = 100ms;
    readiness.connect_bound = 200ms;
    if (launch.wait_ready(readiness)) return ok();
    return CliError("service did not become ready on " + host + ":" + std::to_string(port));
}

bool should_open_browser(bool no_open_browser) {
    if (no_open_browser) return false;
    const char* value = env_raw("OLVY_STUDIO_OPEN_BROWSER");
    if (value == nullptr) return true;
    const std::string word = sys::ascii_lower(sys::trim(value));
    return word != "0" && word != "no" && word != "off" && word != "false";
}

Status open_browser(const std::string& url) {
    if (!sys::browser::open(url)) return CliError("failed to open browser");
    return ok();
}

Status run_up(const StudioUpCommand& up, OutputMode mode) {
    // 1-3. What the options and the environment ask for.
    OLVY_TRY_ASSIGN(const std::string host, resolve_host(up.host));
    const std::uint16_t ui_preferred = up.ui_port ? *up.ui_port : env_u16("OLVY_STUDIO_UI_PORT").value_or(kUiPort);
    const std::uint16_t server_preferred =
        up.server_port ? *up.server_port : env_u16("OLVY_STUDIO_SERVER_PORT").value_or(kServerPort);
    const std::uint16_t agent_preferred =
        up.agent_port ? *up.agent_port : env_u16("OLVY_STUDIO_DB_AGENT_PORT").value_or(kAgentPort);
    const std::uint64_t token_ttl = up.token_ttl.value_or(0);
    const std::string connections_file = connections_file_path().string();

    // 4. A studio whose three services all still run is reported, not
    // doubled; of one that does not, what still runs goes first. A run that
    // waited for another one looks at what that one left.
    OLVY_TRY_ASSIGN(const sys::HeldLock lock, lock_state());
    if (auto existing = read_state()) {
        const StudioState& s = existing.value();
        if (is_pid_running(s, Service::Ui) && is_pid_running(s, Service::Server) && is_pid_running(s, Service::Agent))
            return print_already_running(s, mode);
        for (Service service : {Service::Ui, Service::Server, Service::Agent}) stop_pid(s, service);
        (void)sys::remove_record_file(state_path());
    }

    // 5-7. The UI files and the server, built when missing; the UI first.
    OLVY_TRY_ASSIGN(const SourceTree tree, resolve_repo_root());
    const fs::path& root = tree.root;
    auto ui_dir = resolve_ui_dir(root);
    if (!ui_dir) {
        OLVY_TRY(build("bun", root / "studio" / "ui", "failed to run `bun run build` for studio ui",
                       "failed to build studio ui dist"));
        ui_dir = resolve_ui_dir(root);
        if (!ui_dir) return std::move(ui_dir).error();
        OLVY_TRY(judge_built(tree));
    }
    auto server_bin = resolve_server_bin(root);
    if (!server_bin) {
        OLVY_TRY(build("make", root / "studio" / "server", "failed to run `make build` for studio server",
                       "failed to build studio server binary"));
        server_bin = resolve_server_bin(root);
        if (!server_bin) return std::move(server_bin).error();
        OLVY_TRY(judge_built(tree));
    }

    // 8-9. Ports, token, time.
    std::set<std::uint16_t> reserved;
    StudioState state;
    state.host = host;
    OLVY_TRY_ASSIGN(state.ui_port, choose_port(host, ui_preferred, reserved));
    OLVY_TRY_ASSIGN(state.server_port, choose_port(host, server_preferred, reserved));
    OLVY_TRY_ASSIGN(state.agent_port, choose_port(host, agent_preferred, reserved));
    state.agent_token = generate_token();
    state.token_ttl = token_ttl;
    state.started_at_epoch = current_epoch();
    state.connections_file = connections_file;

    // 10-13. The three services, each on its own: they outlive this run
    // once ready.
    sys::service::Launch launch;
    process::DetachedOptions server_options;
    server_options.env = server_environment(state.server_port, connections_file);
    std::error_code ec;
    const fs::path server_path = fs::absolute(server_bin.value(), ec);
    auto server = launch.spawn(ec ? server_bin.value().string() : server_path.string(), {}, server_options);
    if (!server) return std::move(server).error().context("failed to start studio server");
    state.server_pid = static_cast<std::uint32_t>(server.value());

    auto self = process::executable_path();
    if (!self) return std::move(self).error().context("failed to resolve olvy executable path");
    const std::string olvy = self.value().string();

    process::DetachedOptions agent_options;
    // Imports made in the studio's page land in the file its server reads.
    agent_options.env = {{"STUDIO_CONNECTIONS_FILE", connections_file},
                         {db::kAgentTokenVariable, state.agent_token}};
    auto agent = launch.spawn(
        olvy, db::agent_run_arguments(host, state.agent_port, token_ttl, state.started_at_epoch, up.allow_secrets_read),
        agent_options);
    if (!agent) return std::move(agent).error().context("failed to start local db agent");
    state.agent_pid = static_cast<std::uint32_t>(agent.value());

    auto ui = launch.spawn(olvy, ui_host_arguments(host, state.ui_port, ui_dir.value().string()));
    if (!ui) return std::move(ui).error().context("failed to start studio ui host");
    state.ui_pid = static_cast<std::uint32_t>(ui.value());

    // 14-15. Recorded before the wait, which may last seconds a service:
    // whatever ends this run then, its services are stopped or `down` finds
    // them.
    auto write = [&]() -> CliResult<fs::path> {
        OLVY_TRY(write_state(state));
        return state_path();
    };
    OLVY_TRY(launch.record(write));
    OLVY_TRY(wait_for_port(launch, ui.value(), host, state.ui_port));
    OLVY_TRY(wait_for_port(launch, server.value(), host, state.server_port));
    OLVY_TRY(wait_for_port(launch, agent.value(), host, state.agent_port));
    launch.keep();

    // 16-17.
    if (should_open_browser(up.no_open_browser)) (void)open_browser(ui_url(host, state.ui_port));
    return print_started(state, mode);
}

Status run(const StudioCommand& command, const CliArgs& args, cli::config::CliConfig&) {
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, StudioUpCommand>) return run_up(sub, args.output);
            else if constexpr (std::is_same_v<T, StudioDownCommand>) return run_down(args.output);
            else if constexpr (std::is_same_v<T, StudioStatusCommand>) return run_status(args.output);
            else return studio_ui_server::run(sub.host, sub.port, sub.ui_dir);
        },
        command.subcommand);
}

}  // namespace cli::commands::studio
