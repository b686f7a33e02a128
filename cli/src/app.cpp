/*
 * Takes the program from its raw arguments to one finished command. The arguments are stored once
 * by `set_process_args`, which has to come before `run`, or an empty list is parsed. `run_with`
 * then parses them, loads the configuration, opens a telemetry session and builds the session
 * state, and only after that checks for a token and dispatches to the group's runner. Parser
 * output and unreadable arguments end the process on the spot; later failures travel back to the
 * caller as a `Status`.
 */
#include "app.hpp"

#include <cstdlib>

#include "commands/addons/run.hpp"
#include "commands/apps/run.hpp"
#include "commands/audit/run.hpp"
#include "commands/auth/run.hpp"
#include "commands/checks.hpp"
#include "commands/config/run.hpp"
#include "commands/db/run.hpp"
#include "commands/doctor.hpp"
#include "commands/logs.hpp"
#include "commands/routes/run.hpp"
#include "commands/secrets/run.hpp"
#include "commands/rbac/run.hpp"
#include "commands/ship/run.hpp"
#include "commands/studio/run.hpp"
#include "commands/workspace.hpp"
#include "output/color.hpp"
#include "parser.hpp"
#include "state.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"
#include "telemetry.hpp"

namespace cli {

namespace {
// The one list behind `set_process_args` and `process_args`. As a function-local static it is
// built on first use, so it doesn't depend on the order in which globals are initialised.
std::vector<std::string>& args_store() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

// Drops the program name, so `olvy apps list` is stored as {"apps", "list"}. Clearing first makes
// a second call replace the list, not extend it.
void set_process_args(int argc, char** argv) {
    args_store().clear();
    for (int i = 1; i < argc; ++i) args_store().emplace_back(argv[i]);
}

// Hands out the store itself, not a copy: a later `set_process_args` changes what the caller
// holds.
const std::vector<std::string>& process_args() { return args_store(); }

Status run() { return app::run(); }

}  // namespace cli

namespace cli::app {

// A group that falls to `default` reaches its runner without a token check, so a new group that
// needs sign-in has to be listed here. Auth stays out because its login is how a token is
// obtained.
bool needs_authorization(GroupId id) {
    switch (id) {
        case GroupId::Apps:
        case GroupId::Addons:
        case GroupId::Logs:
        case GroupId::Secrets:
        case GroupId::Routes:
        case GroupId::Audit:
        case GroupId::Rbac:
        case GroupId::Workspace:
        case GroupId::Ship: return true;
        default: return false;
    }
}

// These groups must stay out of `needs_authorization` too: after a failed load the check would
// look for a profile in an empty configuration.
bool runs_without_configuration(GroupId id) { return id == GroupId::Db || id == GroupId::Studio; }

// Asks only whether the chosen profile holds a token with text in it; whether a server still
// accepts that token isn't known here. A failed profile lookup is returned as it is.
Status authorization_precheck(const CliArgs& args, const config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auto found, config.active_profile_of(args.profile));
    if (!sys::has_text(found.second->access_token)) return CliError("authorization required: run `olvy auth login`");
    return ok();
}

// The id decides which type is read from `cmd.record`, so the two must agree: `std::get` throws
// `std::bad_variant_access` when the record holds another type. The switch has no `default`, which
// lets compiler warnings point out a group that was left out.
Status dispatch(const CliArgs& args, config::CliConfig& config) {
    const CommandGroup& cmd = args.command;
    switch (cmd.id) {
        case GroupId::Auth: return commands::auth::run(std::get<commands::auth::AuthCommand>(cmd.record), args, config);
        // Shares the auth runner by building its command here; `cmd.record` isn't read.
        case GroupId::Whoami: return commands::auth::run(commands::auth::AuthCommand::whoami(), args, config);
        case GroupId::Apps:
            return commands::apps::run(std::get<commands::apps_types::AppsCommand>(cmd.record), args, config);
        case GroupId::Addons:
            return commands::addons::run(std::get<commands::addons_types::AddonsCommand>(cmd.record), args, config);
        case GroupId::Logs: return commands::logs::run(std::get<commands::logs::LogsCommand>(cmd.record), args, config);
        case GroupId::Secrets:
            return commands::secrets::run(std::get<commands::secrets::SecretsCommand>(cmd.record), args, config);
        case GroupId::Workspace:
            return commands::workspace::run(std::get<commands::workspace::WorkspaceCommand>(cmd.record), args, config);
        case GroupId::Checks: return commands::checks::run(args, config);
        case GroupId::Doctor:
            return commands::doctor::run(std::get<commands::doctor::DoctorCommand>(cmd.record), args, config);
        case GroupId::Config:
            return commands::config::run(std::get<commands::config::ConfigCommand>(cmd.record), args, config);
        case GroupId::Ship: return commands::ship::run(std::get<commands::ship::ShipCommand>(cmd.record), args, config);
        case GroupId::Routes:
            return commands::routes::run(std::get<commands::routes::RoutesCommand>(cmd.record), args, config);
        case GroupId::Rbac: return commands::rbac::run(std::get<commands::rbac::RbacCommand>(cmd.record), args, config);
        case GroupId::Audit:
            return commands::audit::run(std::get<commands::audit::AuditCommand>(cmd.record), args, config);
        case GroupId::Db: return commands::db::run(std::get<commands::db::DbCommand>(cmd.record), args, config);
        case GroupId::Studio:
            return commands::studio::run(std::get<commands::studio::StudioCommand>(cmd.record), args, config);
    }
    // Only an id outside the group table comes this far.
    return CliError(std::string("`") + group_name(cmd.id) + "` is not available yet");
}

Status run() { return run_with(process_args()); }

Status run_with(const std::vector<std::string>& argv) {
    // 1. Parse; the parser ends the process for usage errors, help, version.
    // Help and parser errors obey the same two variables as everything else.
    const bool may_paint =
        !sys::env_exists("NO_COLOR") && !output::color::clicolor_disables(std::getenv("CLICOLOR"));
    // Each stream is judged on its own: in `olvy --help | less` the piped help is plain, while
    // errors on the terminal may still be coloured.
    parser::Style style{may_paint && sys::stdout_is_tty(), may_paint && sys::stderr_is_tty()};
    parser::Outcome parsed = parser::parse(CliArgs::command_outline(), argv, std::string("olvy ") + kVersion, style);
    // No matches means the parser has already settled the run, with its text and exit code in
    // `parsed`. Nothing has been loaded or recorded yet, so exiting here skips no later step.
    if (!parsed.matches) {
        OLVY_TRY(sys::guard_stdout([&] {
            if (!parsed.out.empty()) sys::write_stdout(parsed.out);
            return ok();
        }));
        if (!parsed.err.empty()) sys::write_stderr(parsed.err);
        std::exit(parsed.exit_code);
    }
    // Arguments that fit the outline can still fail to become a `CliArgs`; that ends with exit
    // code 2, before the configuration is touched.
    auto read = CliArgs::from_matches(*parsed.matches);
    if (!read) {
        sys::write_stderr("error: " + sys::clean_message_text(read.error().chain()) + "\n");
        std::exit(2);
    }
    CliArgs args = std::move(read).value();

    // 2. The output mode, before anything is printed.
    output::color::configure(args.output);

    // 3. The configuration. The local database and studio commands never
    // use it, so a file that cannot be read must not stop them: they go on
    // with the empty configuration and never write it.
    config::CliConfig config;
    {
        auto loaded = config::CliConfig::load();
        if (loaded) config = std::move(loaded).value();
        else if (!runs_without_configuration(args.command.id)) return std::move(loaded).error();
    }

    // 4. Telemetry.
    telemetry::Session session = telemetry::Session::start(args, config);

    // 5-6. Session state; a rejection leaves no telemetry record.
    OLVY_TRY_ASSIGN(state::AppState st, state::AppState::create(std::move(args), std::move(config)));
    // `create` was given both objects by move, so they are taken back from the state before the
    // check and the runner read them.
    args = std::move(st.args);
    config = std::move(st.config);

    // 7-8. Pre-check, then the runner.
    Status result;
    // A default `Status` has to count as success, or groups that skip the check would never be
    // dispatched. A failed check skips the runner but still reaches `finish`, so it is recorded as
    // 1.
    if (needs_authorization(args.command.id)) result = authorization_precheck(args, config);
    if (result) result = sys::guard_stdout([&] { return dispatch(args, config); });

    // 9. One record, 0 or 1 whatever the process exits with.
    session.finish(result.ok(), result.ok() ? 0 : 1);
    return result;
}

}  // namespace cli::app
