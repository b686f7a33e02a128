#include "commands/workspace.hpp"

namespace cli::commands::workspace {

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.any_words = true;
    return d;
}

CliResult<WorkspaceCommand> read(const decl::Matches& group) {
    WorkspaceCommand c;
    c.words = group.words;
    if (!c.words.empty()) c.subcommand = c.words.front();
    return c;
}

Status run(const WorkspaceCommand&, const CliArgs&, cli::config::CliConfig&) {
    return CliError("`workspace` is not available yet");
}

}  // namespace cli::commands::workspace
