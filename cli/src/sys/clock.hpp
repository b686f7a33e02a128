// Wall-clock time as the local services record it.
#pragma once

#include <cstdint>

namespace cli::sys {

// Whole seconds since the Unix epoch; 0 when the clock is set before it.
std::uint64_t epoch_seconds();

}  // namespace cli::sys
