// Helpers for the Session tests: a recorder installed as the session's callbacks, waiting on it
// with generous deadlines, and the number of this process's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

#include "strandel/session.h"

namespace strandel::testing_support {

using Clock = std::chrono::steady_clock;

// A frame as its receiver saw it: its time, its size and a hash of its pixels.
struct SeenFrame {
    double pts = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t pixels = 0;
    bool operator==(const SeenFrame&) const = default;
};

// FNV-1a over the frame's pixel rows (padding excluded).
inline SeenFrame seen(const VideoFrame& frame) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](const std::vector<std::uint8_t>& bytes, std::size_t rows, std::size_t row_bytes,
                         std::size_t stride) {
        for (std::size_t row = 0; row < rows; ++row)
            for (std::size_t i = 0; i < row_bytes; ++i) hash = (hash ^ bytes[row * stride + i]) * 1099511628211ull;
    };
    if (const auto* rgba = frame.pixels.rgba()) {
        mix(rgba->data, frame.height, frame.width * 4u, frame.width * 4u);
    } else if (const auto* nv12 = frame.pixels.nv12()) {
        mix(nv12->y, frame.height, frame.width, nv12->y_stride);
        mix(nv12->uv, (frame.height + 1) / 2, (frame.width + 1) / 2 * 2, nv12->uv_stride);
    }
    return {frame.pts, frame.width, frame.height, hash};
}

inline std::ostream& operator<<(std::ostream& out, const SeenFrame& f) {
    return out << f.pts << " (" << f.width << "x" << f.height << ", pixels " << std::hex << f.pixels << std::dec << ")";
}

struct Recorded {
    std::vector<double> frame_pts;
    std::vector<SeenFrame> frames;  // when the recorder keeps pixels
    std::vector<std::pair<Clock::time_point, SessionStatus>> statuses;
    std::vector<StrandelError> errors;
};

class Recorder {
public:
    // With `keep_pixels`, each frame is also recorded as seen() describes it.
    explicit Recorder(bool keep_pixels = false) : keep_pixels_(keep_pixels) {}

    void install(Session& session) {
        session.backend().on_frame([this](const VideoFrame& f) { update([&](Recorded& r) {
                r.frame_pts.push_back(f.pts);
                if (keep_pixels_) r.frames.push_back(seen(f));
            });
        });
        session.backend().on_status([this](const SessionStatus& s) {
            update([&](Recorded& r) { r.statuses.emplace_back(Clock::now(), s); });
        });
        session.backend().on_error([this](const StrandelError& e) { update([&](Recorded& r) { r.errors.push_back(e); }); });
    }

    // Waits until `done` holds for what was recorded, at most `limit`; gives what was recorded.
    Recorded wait_for(const std::function<bool(const Recorded&)>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return done(recorded_); });
        return recorded_;
    }

    Recorded snapshot() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

private:
    void update(const std::function<void(Recorded&)>& change) {
        {
            std::lock_guard lock(mutex_);
            change(recorded_);
        }
        changed_.notify_all();
    }

    bool keep_pixels_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Recorded recorded_;
};

inline bool at_end(const Recorded& r) {
    if (r.statuses.empty()) return false;
    const SessionStatus& s = r.statuses.back().second;
    return s.ended && !s.playing && s.current_time == s.duration && s.duration > 0;
}

inline std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace strandel::testing_support
