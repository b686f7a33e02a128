// The `doctor` group's command record: it takes only the global options.
#pragma once

#include <string>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::doctor {

struct DoctorCommand {
    bool operator==(const DoctorCommand&) const = default;
    // Always "": the group has no subcommands.
    std::string subcommand_name() const { return {}; }
};

// What is below `doctor` (nothing); the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<DoctorCommand> read(const decl::Matches& group);

}  // namespace cli::commands::doctor
