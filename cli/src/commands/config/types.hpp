// The `config` group's command records and declarations.
// Note: inside cli::commands::config, the configuration file's types are
// cli::config::CliConfig and cli::config::ProfileConfig (fully qualified).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::config {

// `config set`: values are kept exactly as typed.
struct SetArgs {
    std::optional<std::string> api_base_url;
    std::optional<std::string> api_version;
    // Accepted but never stored: they belong in the project file.
    std::optional<std::string> workspace;
    std::optional<std::string> app;
    std::optional<std::string> env;
    std::optional<std::string> locale;
    std::optional<bool> telemetry_enabled;
};

// `config context`. The options of `use` are its own, not the global ones.
struct ContextUseArgs {
    std::optional<std::string> workspace;
    std::optional<std::string> app;
    std::optional<std::string> env;
};
struct ContextShow {};
struct ContextReset {};
using ContextSubcommand = std::variant<ContextUseArgs, ContextShow, ContextReset>;

struct ContextCommand {
    ContextSubcommand subcommand;
};

// `config profile`. Names are used exactly as typed.
struct ProfileShow {
    std::optional<std::string> name;
};
struct ProfileUse {
    std::string name;
};
struct ProfileList {};
using ProfileSubcommand = std::variant<ProfileShow, ProfileUse, ProfileList>;

struct ProfileCommand {
    ProfileSubcommand subcommand;
};

struct ConfigShow {};
using ConfigSubcommand = std::variant<ConfigShow, SetArgs, ContextCommand, ProfileCommand>;

struct ConfigCommand {
    ConfigSubcommand subcommand;

    // "show", "set", "context" or "profile".
    std::string subcommand_name() const;
};

// Options and subcommands below `config`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<ConfigCommand> read(const decl::Matches& group);

}  // namespace cli::commands::config
