// The frames-played counter of an audio output: the platform audio thread advances it from the
// render callback, the synchronised player moves it on a seek, and the session clocks read it.
// Any thread: the frame count is a lock-free atomic; the sample rate is fixed at construction.
#pragma once

#include <atomic>
#include <cstdint>

namespace strandel {

class AudioClock {
public:
    explicit AudioClock(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}

    // Called by the render callback with the whole frames it took from the ring.
    void add_frames(std::uint64_t frames) { frames_.fetch_add(frames); }

    // frames = seconds x rate, rounded half away from zero, saturating; a negative or NaN target
    // counts as 0.
    void seek_to(double seconds);

    std::uint64_t frames() const { return frames_.load(); }
    std::uint32_t sample_rate() const { return sample_rate_; }

    // frames / sample_rate in seconds (0 for a zero rate).
    double position() const;

private:
    std::atomic<std::uint64_t> frames_{0};
    const std::uint32_t sample_rate_;
};

// A seek target as every clock takes it: the larger of the target and 0; NaN becomes 0.
double clamp_seek_target(double seconds);

}  // namespace strandel
