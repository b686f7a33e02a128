// The `workspace` group's command record and declarations.
#pragma once

#include <string>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::workspace {

struct WorkspaceCommand {
    std::string subcommand;
    std::vector<std::string> words;

    std::string subcommand_name() const { return subcommand; }
};

// Options and subcommands below `workspace`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<WorkspaceCommand> read(const decl::Matches& group);

}  // namespace cli::commands::workspace
