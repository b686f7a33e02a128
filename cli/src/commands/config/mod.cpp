/*
 * Keeps the words given after the group, with the first as the subcommand, and ends each run with
 * an error whatever they were.
 */
#include "commands/config/mod.hpp"

namespace cli::commands::config {

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.any_words = true;
    return d;
}

CliResult<ConfigCommand> read(const decl::Matches& group) {
    ConfigCommand c;
    c.words = group.words;
    if (!c.words.empty()) c.subcommand = c.words.front();
    return c;
}

Status run(const ConfigCommand&, const CliArgs&, cli::config::CliConfig&) {
    return CliError("`config` is not available yet");
}

}  // namespace cli::commands::config
