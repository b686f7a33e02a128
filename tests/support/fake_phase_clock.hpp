// A PhaseClock for tests: time moves only when the code under test sleeps
// (or the test calls advance), and every sleep asked for is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include "commands/ship/wait.hpp"

namespace testsupport {

// Thrown by a sleep beyond FakePhaseClock::stop_after, to end a wait that
// would otherwise never return.
struct FakeClockStopped : std::runtime_error {
    FakeClockStopped() : std::runtime_error("fake clock stopped") {}
};

class FakePhaseClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // Bound to this object, which must outlive its use.
    cli::commands::ship::PhaseClock clock() {
        return {[this] { return now_; }, [this](std::chrono::milliseconds span) { sleep(span); }};
    }

    time_point now() const { return now_; }
    void advance(std::chrono::milliseconds span) { now_ += span; }

    // Every sleep requested, in order.
    const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }
    std::chrono::milliseconds slept() const {
        std::chrono::milliseconds total{0};
        for (auto s : sleeps_) total += s;
        return total;
    }

    // The sleep after this many recorded ones throws FakeClockStopped.
    std::optional<std::size_t> stop_after;

private:
    void sleep(std::chrono::milliseconds span) {
        if (stop_after && sleeps_.size() >= *stop_after) throw FakeClockStopped();
        sleeps_.push_back(span);
        now_ += span;
    }

    // Far from the epoch, so that time before the start is representable.
    time_point now_ = time_point(std::chrono::hours(24 * 365));
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace testsupport
