// The exit-code policy.
#pragma once

#include "error.hpp"

namespace cli::exit_codes {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// An HttpError anywhere in the chain decides by its status; otherwise the
// usage texts give 2 in an outermost message that is the run's own usage
// error (CliError::usage); else 1.
int from_error(const CliError& error);

}  // namespace cli::exit_codes

namespace cli {
int exit_code_for_error(const CliError& error);
}
