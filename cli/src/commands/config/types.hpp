// The `config` group's command records and declarations.
// Note: inside cli::commands::config, the configuration file's types are
// cli::config::CliConfig and cli::config::ProfileConfig (fully qualified).
#pragma once

#include <string>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::config {

struct ConfigCommand {
    std::string subcommand;
    std::vector<std::string> words;

    std::string subcommand_name() const { return subcommand; }
};

// Options and subcommands below `config`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<ConfigCommand> read(const decl::Matches& group);

}  // namespace cli::commands::config
