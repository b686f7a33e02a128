// Stand-in record for command groups whose commands are not built yet: it
// takes any further words so that the frame's checks can still run on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::pending {

struct PendingCommand {
    std::string group;
    std::vector<std::string> words;
    // The first further word, read as the subcommand's name.
    std::optional<std::string> subcommand() const;
};

decl::CommandDecl declaration(std::string name, std::string help, bool hidden);
CliResult<PendingCommand> read(const decl::Matches& matches);
Status run(const PendingCommand& command);

}  // namespace cli::commands::pending
