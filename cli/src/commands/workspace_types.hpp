// The `workspace` group's command record and declarations.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::workspace {

// Values the operator left out are asked for (or refused) when the command
// runs, so every option is optional here.
struct Create {
    std::optional<std::string> name;
};
struct List {};
struct Show {};
struct Update {
    std::optional<std::string> name;
};
struct Archive {};
struct Transfer {
    std::optional<std::string> to_user_id;
};

using WorkspaceSubcommand = std::variant<Create, List, Show, Update, Archive, Transfer>;

struct WorkspaceCommand {
    WorkspaceSubcommand subcommand;

    // "create", "list", "show", "update", "archive" or "transfer".
    std::string subcommand_name() const;
};

// Options and subcommands below `workspace`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<WorkspaceCommand> read(const decl::Matches& group);

}  // namespace cli::commands::workspace
