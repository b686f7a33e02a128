// The `audit` group's command record and declarations. Included by cli.hpp,
// so it must not include cli.hpp itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::audit {

// Texts exactly as typed; absent when the option was not given.
struct AuditCommand {
    std::optional<std::string> principal_id;
    std::optional<std::string> action;
    std::optional<std::string> route_prefix;
    std::optional<std::string> method;
    std::optional<std::string> outcome;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    bool csv = false;

    // `audit` has no subcommands.
    std::string subcommand_name() const { return {}; }
};

// The options of `audit`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<AuditCommand> read(const decl::Matches& group);

}  // namespace cli::commands::audit
