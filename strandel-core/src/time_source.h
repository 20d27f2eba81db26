// The one place the engine reads monotonic time from. The session clocks, the session loop and
// the synchronised audio player take a TimeSource so tests can drive them on fake time
// (tests/doubles/fake_time_source.h). Any thread: implementations are safe to read from several
// threads at once.
#pragma once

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

// The process's shared steady time source.
std::shared_ptr<const TimeSource> steady_time();

// Seconds between two instants as f64 (whole seconds + nanoseconds / 1e9).
inline double seconds_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace strandel
