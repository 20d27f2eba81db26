/*
 * Turns seek targets into whole frames and frame counts back into seconds, so a position read
 * after a seek is normally within half a frame of the target.
 */
#include "audio_clock.h"

#include <cmath>
#include <limits>

namespace strandel {

double clamp_seek_target(double seconds) {
    if (std::isnan(seconds) || seconds < 0.0) return 0.0;
    return seconds;
}

void AudioClock::seek_to(double seconds) {
    const double frames = std::round(clamp_seek_target(seconds) * static_cast<double>(sample_rate_));
    constexpr double max_frames = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    // As a double the maximum rounds up to 2^64, so >= catches results too large for the cast.
    const std::uint64_t count = frames >= max_frames ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(frames);
    frames_.store(count, std::memory_order_release);
}

double AudioClock::position() const {
    if (sample_rate_ == 0) return 0.0;
    return static_cast<double>(frames_.load()) / static_cast<double>(sample_rate_);
}

}  // namespace strandel
