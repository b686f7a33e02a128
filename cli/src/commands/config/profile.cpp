/*
 * Shows, switches and lists the profiles held in the configuration object the caller passes in.
 * `read` turns the parsed words into one of three records, and `run` visits that record to pick
 * the handler. `show` and `list` fill gaps for display alone, with a blank profile or the default
 * name, while `use` changes the object first and then saves it.
 */
#include "commands/config/profile.hpp"

#include "output/output.hpp"

namespace cli::commands::config::profile {

namespace {

decl::PositionalDecl name_argument(bool required, const char* help) {
    decl::PositionalDecl p = decl::positional("NAME", required);
    p.help = help;
    return p;
}

Status show(const ProfileShow& cmd, const CliArgs& args, const cli::config::CliConfig& config) {
    // The configuration's active profile, not the one --profile names.
    const std::string name = config.resolve_profile_name(cmd.name);
    // A name with no saved entry is not an error: this default-constructed profile is printed
    // under it.
    cli::config::ProfileConfig profile;
    if (auto it = config.profiles.find(name); it != config.profiles.end()) profile = it->second;
    JsonValue payload = {{"profile", name}, {"config", profile.to_json()}};
    return output::print_payload(args.output, {{"profile", name}}, payload);
}

Status use(const ProfileUse& cmd, const CliArgs& args, cli::config::CliConfig& config) {
    config.active_profile = cmd.name;
    // An existing profile keeps its settings; a new name gets an empty entry, so that the active
    // name has one when the file is saved.
    config.profiles.try_emplace(cmd.name);
    // A failed save returns before anything is printed, though the object in memory already has
    // the new active name.
    OLVY_TRY(config.save());
    return output::print_payload(args.output, {{"active_profile", cmd.name}}, {{"active_profile", cmd.name}});
}

Status list(const CliArgs& args, const cli::config::CliConfig& config) {
    // "default" is always listed; the file is left as it is.
    std::map<std::string, cli::config::ProfileConfig> profiles = config.profiles;
    profiles.try_emplace(cli::config::kDefaultProfile);
    std::vector<std::string> names;
    std::string joined;
    // The map iterates in name order, so both outputs are sorted: saved "work" and "dev" give
    // "default,dev,work". Testing `names` before the push keeps a comma from leading the text.
    for (const auto& entry : profiles) {
        if (!names.empty()) joined += ",";
        joined += entry.first;
        names.push_back(entry.first);
    }
    // The active name is reported as stored, so it need not be among the names listed.
    const std::string active = config.active_profile.value_or(cli::config::kDefaultProfile);
    JsonValue payload = {{"active_profile", active}, {"profiles", names}};
    return output::print_payload(args.output, {{"active_profile", active}, {"profiles", joined}}, payload);
}

}  // namespace

decl::CommandDecl declaration() {
    decl::CommandDecl d = decl::command("profile", "Manage saved CLI profiles");
    decl::CommandDecl show_cmd = decl::command("show", "Show profile configuration (active profile when omitted)");
    // An omitted name travels as an empty optional to resolve_profile_name, which then picks the
    // profile.
    show_cmd.positionals.push_back(name_argument(false, "Profile name (optional)"));
    decl::CommandDecl use_cmd = decl::command("use", "Switch active profile");
    use_cmd.positionals.push_back(name_argument(true, "Profile name to activate"));
    d.subcommands = {show_cmd, use_cmd, decl::command("list", "List all configured profiles")};
    return d;
}

CliResult<ProfileCommand> read(const decl::Matches& matches) {
    const std::string sub = matches.sub_name();
    if (sub == "show") return ProfileCommand{ProfileShow{matches.sub->text("NAME")}};
    if (sub == "use") {
        auto name = matches.sub->text("NAME");
        // NAME is declared as required, but the record holds a plain string, so the optional is
        // tested before it is dereferenced.
        if (!name) return CliError("`config profile use` needs a profile name");
        return ProfileCommand{ProfileUse{*name}};
    }
    if (sub == "list") return ProfileCommand{ProfileList{}};
    return CliError("unknown `config profile` command `" + sub + "`");
}

Status run(const ProfileCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, ProfileShow>) {
                return show(sub, args, config);
            } else if constexpr (std::is_same_v<T, ProfileUse>) {
                return use(sub, args, config);
            } else {
                return list(args, config);
            }
        },
        command.subcommand);
}

}  // namespace cli::commands::config::profile
