// The wait between polls: the interval, the phase's time limit measured from
// its first request, and values near 2^64 that must neither overflow nor
// turn into no sleep at all.
#include "commands/ship/wait.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "fake_phase_clock.hpp"

namespace {

using namespace std::chrono_literals;
using cli::commands::ship::kSleepChunk;
using cli::commands::ship::wait_next_poll;
using ms = std::chrono::milliseconds;

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(WaitNextPoll, SleepsTheIntervalOrTheTimeLeft) {
    struct Case {
        const char* name;
        ms elapsed;  // since the phase's first request
        std::uint64_t interval, limit;
        bool keeps_going;
        std::vector<ms> sleeps;
        std::optional<std::size_t> stop_after = std::nullopt;  // a longer wait is cut short here
    } cases[] = {
        {"no limit", 5s, 3, 0, true, {3s}},
        {"interval 0 counts as 1", 0s, 0, 0, true, {1s}},
        {"limit far away", 1s, 3, 100, true, {3s}},
        {"less left than the interval", 8s, 3, 10, true, {2s}},
        {"a fraction of a second left", 9750ms, 3, 10, true, {250ms}},
        {"limit just reached", 10s, 3, 10, false, {}},
        {"limit passed", 11s, 3, 10, false, {}},
        {"limit near 2^64", 5s, 3, kMax, true, {3s}},
        {"interval near 2^64 bounded by a limit", 0s, kMax, 10, true, {10s}},
        {"both near 2^64, long past the start", 48h, kMax, kMax, true, {kSleepChunk}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakePhaseClock fake;
        fake.stop_after = c.stop_after;
        const auto started = fake.now();
        fake.advance(c.elapsed);
        bool result = false;
        try {
            result = wait_next_poll(fake.clock(), started, c.interval, c.limit);
        } catch (const testsupport::FakeClockStopped&) {
            result = true;
        }
        EXPECT_EQ(result, c.keeps_going);
        EXPECT_EQ(fake.sleeps(), c.sleeps);
    }
}

TEST(WaitNextPoll, AHugeIntervalSleepsInBoundedChunks) {
    testsupport::FakePhaseClock fake;
    fake.stop_after = 5;
    EXPECT_THROW(wait_next_poll(fake.clock(), fake.now(), kMax, 0), testsupport::FakeClockStopped);
    EXPECT_EQ(fake.sleeps(), std::vector<ms>(5, kSleepChunk));

    // A chunk-and-a-half interval: one whole chunk, then the rest.
    testsupport::FakePhaseClock exact;
    const std::uint64_t secs = 5400;
    ASSERT_EQ(kSleepChunk, 1h);
    EXPECT_TRUE(wait_next_poll(exact.clock(), exact.now(), secs, 0));
    EXPECT_EQ(exact.sleeps(), (std::vector<ms>{1h, 30min}));
}

TEST(WaitNextPoll, TheLimitEndsAPhaseAfterTheLastShortenedSleep) {
    // Polls at 0, 3, 6 and 9 s; the fourth sleep is the one second left.
    testsupport::FakePhaseClock fake;
    const auto started = fake.now();
    int polls = 0;
    while (wait_next_poll(fake.clock(), started, 3, 10)) ++polls;
    EXPECT_EQ(polls, 4);
    EXPECT_EQ(fake.sleeps(), (std::vector<ms>{3s, 3s, 3s, 1s}));
    EXPECT_EQ(fake.now() - started, 10s);
}

}  // namespace
