// Time for the build and deploy phases, replaceable so tests never sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace cli::commands::ship {

struct PhaseClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;

    // The monotonic clock and a real sleep.
    static PhaseClock real();
};

// The longest single sleep asked of the clock; longer waits are several.
inline constexpr std::chrono::milliseconds kSleepChunk{std::chrono::hours(1)};

// Called after a poll that did not end its phase, `started` being the time of
// the phase's first request. With a non-zero `limit_secs` that has been
// reached, returns false and sleeps nothing (the caller fails). Otherwise
// sleeps `interval_secs` (0 counting as 1) or the time left, whichever is
// shorter, in chunks of at most kSleepChunk (no overflow near 2^64), and
// returns true.
bool wait_next_poll(const PhaseClock& clock, std::chrono::steady_clock::time_point started,
                    std::uint64_t interval_secs, std::uint64_t limit_secs);

}  // namespace cli::commands::ship
