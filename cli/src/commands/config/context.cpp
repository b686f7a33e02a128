/*
 * Reads a `context` subcommand into a variant record and answers it with one printed view of
 * profile, workspace, app and environment. `read` picks the alternative, `run` visits it, and the
 * three handlers all end in `print`. `show` takes each value from the global option first and from
 * the project file otherwise, and asks the platform only for the workspace's name. `use` echoes
 * its options and `reset` prints everything as unset.
 */
#include "commands/config/context.hpp"

#include "commands/config/workspace_name.hpp"
#include "output/output.hpp"
#include "project_toml.hpp"

namespace cli::commands::config::context {

namespace {

constexpr const char* kUnset = "<unset>";

using json::or_null;

// The workspace comes in twice because its text row needs a word even when nothing is set, while
// its JSON member may be null. App and environment need one optional each: when absent they read
// "<unset>" in the row and null in the payload.
Status print(const CliArgs& args, const std::string& profile, const std::string& workspace_row,
             JsonValue workspace_json, const std::optional<std::string>& app, const std::optional<std::string>& env,
             const std::optional<std::string>& note) {
    output::Rows rows = {{"profile", profile},
                         {"workspace", workspace_row},
                         {"app", app.value_or(kUnset)},
                         {"environment", env.value_or(kUnset)}};
    JsonValue payload = {{"profile", profile},
                         {"workspace", std::move(workspace_json)},
                         {"app", or_null(app)},
                         {"environment", or_null(env)}};
    // The note goes into the JSON payload alone; without one the member is left out, not set to
    // null.
    if (note) payload["note"] = *note;
    return output::print_payload(args.output, rows, payload);
}

// `use` and `reset` report "default" for a profile that does not exist.
std::string profile_name_or_default(const CliArgs& args, const cli::config::CliConfig& config) {
    // The error of a failed look-up is dropped here, so an unresolved profile cannot end either
    // command.
    auto found = config.active_profile_of(args.profile);
    return found ? found->first : std::string(cli::config::kDefaultProfile);
}

Status use(const ContextUseArgs& cmd, const CliArgs& args, const cli::config::CliConfig& config) {
    return print(args, profile_name_or_default(args, config), cmd.workspace.value_or(kUnset),
                 or_null(cmd.workspace), cmd.app, cmd.env,
                 "workspace/app/environment are project-local and should be set in olvy.toml");
}

Status show(const CliArgs& args, cli::config::CliConfig& config) {
    // Here an unresolved profile does end the command, before the project file is read or the
    // platform is asked.
    OLVY_TRY_ASSIGN(auto found, config.active_profile_of(args.profile));
    const std::string profile_name = found.first;

    // The profile's own workspace is deliberately not consulted here.
    std::optional<std::string> workspace = args.workspace ? args.workspace : project_toml::workspace_from_current_dir();
    std::string shown = workspace.value_or(kUnset);
    // `shown` starts as the workspace id and is replaced when the platform lists a name: "ws_1"
    // becomes "Sales", or stays "ws_1" when the look-up gives nothing. Without an id the look-up
    // must be skipped, since an empty id makes it fall back to the profile's own workspace.
    if (workspace) {
        if (auto named = lookup_workspace_name(args, config, workspace)) shown = named->name;
    }
    std::optional<std::string> app = args.app ? args.app : project_toml::app_from_current_dir();
    std::optional<std::string> env = args.environment ? args.environment : project_toml::environment_from_current_dir();
    // Row and payload get the same text, so a missing workspace is "<unset>" in the JSON too,
    // while a missing app or environment is null there.
    return print(args, profile_name, shown, shown, app, env, std::nullopt);
}

Status reset(const CliArgs& args, const cli::config::CliConfig& config) {
    return print(args, profile_name_or_default(args, config), kUnset, nullptr, std::nullopt, std::nullopt,
                 "nothing was persisted; workspace/app/environment are project-local");
}

}  // namespace

decl::CommandDecl declaration() {
    decl::CommandDecl d = decl::command("context", "Manage project-local context defaults");
    decl::CommandDecl use_cmd =
        decl::command("use", "Set project-local defaults (workspace/app/environment) in olvy.toml");
    use_cmd.options = {
        decl::value_option("--workspace", "WORKSPACE", decl::ValueKind::Text,
                           "Workspace ID to persist in project context"),
        decl::value_option("--app", "APP", decl::ValueKind::Text, "Application ID to persist in project context"),
        decl::value_option("--env", "ENV", decl::ValueKind::Text,
                           "Environment to persist in project context (dev/staging/prod)"),
    };
    d.subcommands = {use_cmd, decl::command("show", "Show project-local context resolved from olvy.toml"),
                     decl::command("reset", "Remove project-local context values from olvy.toml")};
    return d;
}

CliResult<ContextCommand> read(const decl::Matches& matches) {
    const std::string sub = matches.sub_name();
    if (sub == "use") {
        // `sub` holds the options of the chosen subcommand, so it is read only once the name has
        // matched.
        const decl::Matches& m = *matches.sub;
        return ContextCommand{ContextUseArgs{m.text("--workspace"), m.text("--app"), m.text("--env")}};
    }
    if (sub == "show") return ContextCommand{ContextShow{}};
    if (sub == "reset") return ContextCommand{ContextReset{}};
    return CliError("unknown `config context` command `" + sub + "`");
}

Status run(const ContextCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, ContextUseArgs>) {
                return use(sub, args, config);
            } else if constexpr (std::is_same_v<T, ContextShow>) {
                return show(args, config);
            } else {
                // This branch takes whatever alternative is left, now ContextReset. Since `reset`
                // ignores `sub`, a new alternative without its own branch would compile and end up
                // here.
                return reset(args, config);
            }
        },
        command.subcommand);
}

}  // namespace cli::commands::config::context
