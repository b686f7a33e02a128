// The `logs` group's command record and declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::logs {

struct LogsCommand {
    std::optional<std::string> app_id;  // as typed
    // Present: stream the runtime log; the value is the line limit, 0 for none.
    std::optional<std::uint32_t> tail;

    // Replaces the fields whose options were given, keeps the others.
    void update_from(const decl::Matches& group);
    // `logs` has no subcommands.
    std::string subcommand_name() const { return {}; }
};

// The two options of `logs`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<LogsCommand> read(const decl::Matches& group);

}  // namespace cli::commands::logs
