/*
 * Answers every `studio` command with the same error, whatever its arguments.
 */
#include "commands/studio.hpp"

namespace cli::commands::studio {

Status run(const StudioCommand&, const CliArgs&, cli::config::CliConfig&) {
    return CliError("`studio` is not available yet");
}

}  // namespace cli::commands::studio
