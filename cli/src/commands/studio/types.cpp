/*
 * Describes the `studio` command line as data and turns a matched command line into typed records.
 * `declaration` lists the subcommands with their options and value kinds; `read` then fetches the
 * matched values by the same option names and returns the one record that fits the subcommand. The
 * names are plain strings in both places, so an option added, renamed or removed in one must be
 * changed in the other.
 */
#include "commands/studio/types.hpp"

#include <type_traits>

namespace cli::commands::studio {

namespace {

decl::OptionDecl value(const char* name, const char* value_name, decl::ValueKind kind, bool required = false) {
    decl::OptionDecl o = decl::value_option(name, value_name, kind);
    o.required = required;
    return o;
}

// A folder name may hold any bytes, but never nothing.
decl::OptionDecl ui_dir_option() {
    decl::OptionDecl o = value("--ui-dir", "UI_DIR", decl::ValueKind::Text, true);
    o.require_utf8 = false;
    // The check returns the complaint itself; an empty string means the value is accepted.
    o.check = [](const std::string& v) -> std::string { return v.empty() ? "a value must not be empty" : ""; };
    return o;
}

decl::CommandDecl subcommand(const char* name, std::vector<decl::OptionDecl> options, bool hidden = false) {
    decl::CommandDecl d = decl::command(name);
    d.options = std::move(options);
    d.hidden = hidden;
    return d;
}

CliError missing(const char* field) { return decl::missing_argument(field); }

}  // namespace

std::string StudioCommand::subcommand_name() const {
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            // The last branch takes whatever is left, today only `StudioRunUiCommand`. A new
            // alternative in the variant needs its own branch, or it would be called "run-ui".
            if constexpr (std::is_same_v<T, StudioUpCommand>) return "up";
            else if constexpr (std::is_same_v<T, StudioDownCommand>) return "down";
            else if constexpr (std::is_same_v<T, StudioStatusCommand>) return "status";
            else return "run-ui";
        },
        subcommand);
}

decl::CommandDecl declaration() {
    using decl::ValueKind;
    decl::CommandDecl d;
    d.subcommands = {
        subcommand("up",
                   {value("--host", "HOST", ValueKind::Text), value("--ui-port", "UI_PORT", ValueKind::U16),
                    value("--server-port", "SERVER_PORT", ValueKind::U16),
                    value("--agent-port", "AGENT_PORT", ValueKind::U16),
                    value("--token-ttl", "TOKEN_TTL", ValueKind::U64), decl::flag_option("--allow-secrets-read"),
                    decl::flag_option("--no-open-browser")}),
        subcommand("down", {}),
        subcommand("status", {}),
        subcommand("run-ui",
                   {value("--host", "HOST", ValueKind::Text, true), value("--port", "PORT", ValueKind::U16, true),
                    ui_dir_option()},
                   true),
    };
    return d;
}

CliResult<StudioCommand> read(const decl::Matches& group) {
    // `studio` alone does nothing, so a subcommand is demanded before `sub` is dereferenced.
    if (!group.sub) return decl::missing_subcommand();
    const decl::Matches& sub = *group.sub;
    if (sub.name == "up") {
        StudioUpCommand up;
        // The optionals are copied as they are, so `up` can still tell an option left out from one
        // given as 0.
        up.host = sub.text("--host");
        up.ui_port = sub.u16("--ui-port");
        up.server_port = sub.u16("--server-port");
        up.agent_port = sub.u16("--agent-port");
        up.token_ttl = sub.u64("--token-ttl");
        up.allow_secrets_read = sub.flag("--allow-secrets-read");
        up.no_open_browser = sub.flag("--no-open-browser");
        return StudioCommand{up};
    }
    if (sub.name == "down") return StudioCommand{StudioDownCommand{}};
    if (sub.name == "status") return StudioCommand{StudioStatusCommand{}};
    if (sub.name == "run-ui") {
        StudioRunUiCommand run;
        auto host = sub.text("--host");
        // The declaration already marks these options as required. The tests stay because the
        // getters return optionals, and dereferencing an empty one is undefined behaviour.
        if (!host) return missing("host");
        auto port = sub.u16("--port");
        if (!port) return missing("port");
        auto dir = sub.text("--ui-dir");
        if (!dir) return missing("ui_dir");
        run.host = *host;
        run.port = *port;
        run.ui_dir = std::filesystem::path(*dir);
        return StudioCommand{run};
    }
    // A subcommand that is declared above but has no branch here ends up as unknown.
    return decl::unknown_subcommand(sub.name);
}

}  // namespace cli::commands::studio
