/*
 * Paces the polling of a phase: it measures the time spent so far, then either reports the limit
 * as reached or sleeps until the next poll.
 */
#include "commands/ship/wait.hpp"

#include <algorithm>
#include <thread>

namespace cli::commands::ship {

namespace {
using u128 = unsigned __int128;
}

PhaseClock PhaseClock::real() {
    return PhaseClock{[] { return std::chrono::steady_clock::now(); },
                      [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }};
}

bool wait_next_poll(const PhaseClock& clock, std::chrono::steady_clock::time_point started,
                    std::uint64_t interval_secs, std::uint64_t limit_secs) {
    // Seconds given as 64-bit values reach far past what a signed count of
    // milliseconds holds: the arithmetic stays in 128 bits.
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    // A clock behind `started` counts as no time spent; cast to unsigned, a negative count would
    // look like a passed limit.
    const u128 elapsed = elapsed_ms < 0 ? 0 : static_cast<u128>(elapsed_ms);
    u128 wait = static_cast<u128>(std::max<std::uint64_t>(interval_secs, 1)) * 1000;
    if (limit_secs != 0) {
        const u128 limit = static_cast<u128>(limit_secs) * 1000;
        if (elapsed >= limit) return false;
        // With interval 3, limit 10 and 9 s elapsed this sleeps 1 s and returns true, so one more
        // poll happens at the limit.
        wait = std::min(wait, limit - elapsed);
    }
    while (wait > 0) {
        const u128 chunk = std::min<u128>(wait, static_cast<u128>(kSleepChunk.count()));
        clock.sleep(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(chunk)));
        wait -= chunk;
    }
    return true;
}

}  // namespace cli::commands::ship
