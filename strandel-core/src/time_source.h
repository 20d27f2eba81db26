// The one place the engine reads monotonic time from. The session clocks, the session loop and
// the synchronised audio player take a TimeSource so tests can drive them on fake time.
// Any thread: both implementations are safe to read from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace strandel {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual Instant now() const = 0;
};

// The platform's monotonic clock.
class SteadyTimeSource final : public TimeSource {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

// Time that moves only when a test moves it. Starts at an arbitrary fixed instant.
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

// The process's shared steady time source.
std::shared_ptr<const TimeSource> steady_time();

// Seconds between two instants as f64 (whole seconds + nanoseconds / 1e9).
inline double seconds_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace strandel
