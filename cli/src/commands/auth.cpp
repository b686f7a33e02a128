/*
 * Accepts any words after `auth` and records them, the first also as the subcommand, while `run`
 * answers every command with the same error.
 */
#include "commands/auth.hpp"

namespace cli::commands::auth {

AuthCommand AuthCommand::whoami() { return AuthCommand{"whoami", {}}; }

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.any_words = true;
    return d;
}

CliResult<AuthCommand> read(const decl::Matches& group) {
    AuthCommand c;
    c.words = group.words;
    // Bare `auth` has no first word, and `front()` on an empty vector is undefined.
    if (!c.words.empty()) c.subcommand = c.words.front();
    return c;
}

Status run(const AuthCommand&, const CliArgs&, cli::config::CliConfig&) {
    return CliError("`auth` is not available yet");
}

}  // namespace cli::commands::auth
