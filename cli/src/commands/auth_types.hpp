// The `auth` group's command record and declarations.
#pragma once

#include <string>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::auth {

struct AuthCommand {
    std::string subcommand;
    std::vector<std::string> words;

    std::string subcommand_name() const { return subcommand; }
    // The fixed command the top-level `whoami` group runs.
    static AuthCommand whoami();
};

// Options and subcommands below `auth`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<AuthCommand> read(const decl::Matches& group);

}  // namespace cli::commands::auth
