// Time that moves only when a test moves it, for driving the session clocks, the session loop and
// the synchronised audio player without waiting. Starts at an arbitrary fixed instant.
// Threads: any; reading and advancing are atomic.
#pragma once

#include <atomic>
#include <chrono>

#include "time_source.h"

namespace strandel {

class FakeTimeSource final : public TimeSource {
public:
    Instant now() const override { return Instant(Duration(ticks_.load())); }
    void advance(Duration by) { ticks_.fetch_add(by.count()); }
    void advance_seconds(double seconds) {
        advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    }

private:
    std::atomic<Duration::rep> ticks_{std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()};
};

}  // namespace strandel
