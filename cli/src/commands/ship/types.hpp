// The `ship` group's command record and declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::ship {

// `ship` has no subcommands: its own options only.
struct ShipCommand {
    std::optional<std::string> app;
    std::optional<std::string> source_path;
    std::optional<std::string> git_sha;
    std::optional<std::string> environment;
    std::uint64_t poll_secs = 3;
    std::uint64_t build_timeout_secs = 0;
    std::uint64_t deploy_wait_timeout_secs = 0;

    std::string subcommand_name() const { return {}; }
};

// The options of `ship`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<ShipCommand> read(const decl::Matches& group);

}  // namespace cli::commands::ship
