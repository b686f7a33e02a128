/*
 * Carries a command group's name and further words from the parsed matches to a run that always
 * answers with an error.
 */
#include "commands/pending.hpp"

namespace cli::commands::pending {

std::optional<std::string> PendingCommand::subcommand() const {
    if (words.empty()) return std::nullopt;
    return words.front();
}

decl::CommandDecl declaration(std::string name, std::string help, bool hidden) {
    decl::CommandDecl d;
    d.name = std::move(name);
    d.about = help;
    d.long_about = std::move(help);
    d.hidden = hidden;
    // Extra words are accepted here and end up in PendingCommand::words.
    d.any_words = true;
    return d;
}

CliResult<PendingCommand> read(const decl::Matches& matches) {
    return PendingCommand{matches.name, matches.words};
}

Status run(const PendingCommand& command) {
    return CliError("`" + command.group + "` is not available yet");
}

}  // namespace cli::commands::pending
