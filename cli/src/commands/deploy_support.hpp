// The guard in front of destructive requests.
#pragma once

#include <string>

#include "cli.hpp"
#include "error.hpp"

namespace cli::commands::deploy_support {

// Succeeds when `--yes` was given, or when the operator types the phrase
// (blanks around it allowed, case counts) at the console. Without a console
// it fails with "<phrase> requires confirmation: rerun with --yes".
Status ensure_confirmed(const CliArgs& args, const std::string& phrase);

}  // namespace cli::commands::deploy_support
