/*
 * Declares the `config` group, reads its matches into one command record and dispatches on the
 * type that record holds. `show` joins the stored profile with a name freshly asked from the
 * platform and writes that name back. `set` validates, changes the profile in memory and saves, in
 * that order. Both work on the caller's configuration object, so their changes stay visible there
 * after the run.
 */
#include "commands/config/run.hpp"

#include "commands/config/context.hpp"
#include "commands/config/profile.hpp"
#include "commands/config/workspace_name.hpp"
#include "output/output.hpp"
#include "state.hpp"

namespace cli::commands::config {

namespace {

constexpr const char* kUnset = "<unset>";

decl::OptionDecl set_option(const char* name, const char* value_name, const char* help, bool hidden,
                           decl::ValueKind kind = decl::ValueKind::Text) {
    decl::OptionDecl o = decl::value_option(name, value_name, kind, help);
    o.hidden = hidden;
    return o;
}

// Only --locale is declared as not hidden. --telemetry-enabled is the one option that is not plain
// text: `read` takes it through `boolean`, so its kind and its reader have to change together.
decl::CommandDecl set_declaration() {
    decl::CommandDecl d = decl::command("set", "Update active profile configuration values");
    d.options = {
        set_option("--api-base-url", "API_BASE_URL", "Gateway API base URL for this profile", true),
        set_option("--api-version", "API_VERSION", "Gateway API version for this profile (example: v1)", true),
        set_option("--workspace", "WORKSPACE", "Reserved for project-local workspace context (not persisted)", true),
        set_option("--app", "APP", "Reserved for project-local app context (not persisted)", true),
        set_option("--env", "ENV", "Reserved for project-local environment context (not persisted)", true),
        set_option("--locale", "LOCALE", "Default locale header value", false),
        set_option("--telemetry-enabled", "TELEMETRY_ENABLED", "Enable or disable CLI telemetry for this profile",
                   true, decl::ValueKind::BoolWord),
    };
    return d;
}

using json::or_null;

Status show(const CliArgs& args, cli::config::CliConfig& config) {
    // A profile that does not exist yet is shown by name with nothing set.
    std::string name = config.resolve_profile_name(args.profile);
    cli::config::ProfileConfig profile;
    // This is a copy, so what the look-up below changes in the configuration does not reach it;
    // the name found there is carried in `refreshed` instead.
    if (auto found = config.active_profile_of(args.profile)) profile = *found->second;

    std::optional<std::string> refreshed;
    // The empty id asks for the profile's own workspace, whereas `config context show` passes the
    // project-local one.
    if (auto found = lookup_workspace_name(args, config, std::nullopt)) {
        // The name is recorded under the profile the look-up signed in with, not under the `name`
        // resolved above.
        auto [stored_name, stored] = config.ensure_profile_mut(found->profile_name);
        stored->workspace_name = found->name;
        // Best effort: the name is shown even when it could not be recorded.
        (void)config.save();
        refreshed = found->name;
    }
    // The freshest source wins: the name just found, the recorded name, the workspace id, then the
    // placeholder. With id "ws_1", a recorded "Sales" and no answer from the platform, "Sales" is
    // shown; without the recorded name it is "ws_1".
    std::string shown = refreshed ? *refreshed
                        : profile.workspace_name ? *profile.workspace_name
                        : profile.workspace      ? *profile.workspace
                                                 : std::string(kUnset);
    return output::print_payload(args.output, {{"active_profile", name}, {"workspace", shown}},
                                 {{"active_profile", name}, {"workspace", shown}});
}

Status set(const SetArgs& set, const CliArgs& args, cli::config::CliConfig& config) {
    // A value the start-up checks would refuse must never reach the file:
    // it would stop every later run of this profile, `config set` included.
    if (set.api_base_url) OLVY_TRY(state::validate_base_url(*set.api_base_url));
    if (set.api_version) OLVY_TRY(state::validate_api_version(*set.api_version));
    if (set.locale) OLVY_TRY(state::validate_locale(*set.locale));

    // Every check has to come before this point: a refused locale then leaves a valid base URL
    // given with it unapplied, in memory as well as in the file.
    auto [name, profile] = config.ensure_profile_mut(args.profile);
    if (set.api_base_url) profile->api_base_url = set.api_base_url;
    if (set.api_version) profile->api_version = set.api_version;
    if (set.locale) profile->locale = set.locale;
    // This tests presence, not the value: an optional holding false passes, so switching telemetry
    // off is stored too. An option that was not given leaves the stored value alone.
    if (set.telemetry_enabled) profile->telemetry_enabled = set.telemetry_enabled;
    OLVY_TRY(config.save());

    // Reached only after a successful save; "updated" is true even when no storable option was
    // given.
    JsonValue payload = {{"profile", name},
                         {"updated", true},
                         {"ignored_project_context_fields",
                          {{"workspace", or_null(set.workspace)}, {"app", or_null(set.app)}, {"env", or_null(set.env)}}}};
    return output::print_payload(args.output, {{"profile", name}, {"updated", "true"}}, payload);
}

}  // namespace

std::string ConfigCommand::subcommand_name() const {
    // The numbers follow the order of alternatives in ConfigSubcommand: ConfigShow is 0, SetArgs
    // 1, ContextCommand 2. Reordering that variant means reordering these cases, which the
    // compiler does not check.
    switch (subcommand.index()) {
        case 0: return "show";
        case 1: return "set";
        case 2: return "context";
        default: return "profile";
    }
}

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.subcommands = {decl::command("show", "Show effective configuration for the active profile"), set_declaration(),
                     context::declaration(), profile::declaration()};
    return d;
}

CliResult<ConfigCommand> read(const decl::Matches& group) {
    const std::string sub = group.sub_name();
    if (sub == "show") return ConfigCommand{ConfigShow{}};
    if (sub == "set") {
        const decl::Matches& m = *group.sub;
        // Options that were not given stay empty, which is how `set` tells "leave as it is" from a
        // new value.
        SetArgs s;
        s.api_base_url = m.text("--api-base-url");
        s.api_version = m.text("--api-version");
        s.workspace = m.text("--workspace");
        s.app = m.text("--app");
        s.env = m.text("--env");
        s.locale = m.text("--locale");
        s.telemetry_enabled = m.boolean("--telemetry-enabled");
        return ConfigCommand{std::move(s)};
    }
    if (sub == "context") {
        // An error from the nested reader goes up unchanged; a good result is wrapped, so that the
        // visit in `run` can hand it on to the same module.
        OLVY_TRY_ASSIGN(ContextCommand c, context::read(*group.sub));
        return ConfigCommand{std::move(c)};
    }
    if (sub == "profile") {
        OLVY_TRY_ASSIGN(ProfileCommand p, profile::read(*group.sub));
        return ConfigCommand{std::move(p)};
    }
    return CliError("unknown `config` command `" + sub + "`");
}

Status run(const ConfigCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, ConfigShow>) {
                return show(args, config);
            } else if constexpr (std::is_same_v<T, SetArgs>) {
                return set(sub, args, config);
            } else if constexpr (std::is_same_v<T, ContextCommand>) {
                return context::run(sub, args, config);
            } else {
                // Only ProfileCommand is left here. As profile::run takes just that type, a new
                // alternative without its own branch fails to compile.
                return profile::run(sub, args, config);
            }
        },
        command.subcommand);
}

}  // namespace cli::commands::config
