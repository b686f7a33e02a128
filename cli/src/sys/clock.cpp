/*
 * Cuts the system clock to whole seconds and clamps negative values before the cast to unsigned.
 */
#include "sys/clock.hpp"

#include <chrono>

namespace cli::sys {

std::uint64_t epoch_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace cli::sys
