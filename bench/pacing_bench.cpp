// Plays one clip through a Session with sound (timeline clock, as the player opens it) and
// prints its pacing: frames delivered against the clip's frame count, late frames (delivered
// more than one frame interval after the session clock reached their time), the spacing of
// statuses and the wall time to the end. The clock's origin in wall time is taken from the
// statuses (wall time minus position, the earliest of them while playing). The frame callback copies the pixels, as a player does.
// Usage: pacing_bench CLIP rgba|nv12 FPS EXPECTED_FRAMES. Started by bench/run-pacing.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "strandel/session.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Observed {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::pair<double, Clock::time_point>> frames;
    std::vector<Clock::time_point> statuses;
    std::optional<Clock::time_point> clock_origin;
    bool at_end = false;
    std::vector<std::uint8_t> copy;  // the player's copy of the pixels, reused
};

void copy_pixels(const strandel::FrameData& pixels, std::vector<std::uint8_t>& into) {
    if (const auto* rgba = pixels.rgba()) {
        into.assign(rgba->data.begin(), rgba->data.end());
    } else if (const auto* nv12 = pixels.nv12()) {
        into.assign(nv12->y.begin(), nv12->y.end());
        into.insert(into.end(), nv12->uv.begin(), nv12->uv.end());
    }
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: pacing_bench CLIP rgba|nv12 FPS EXPECTED_FRAMES\n");
        return 2;
    }
    const auto format = std::strcmp(argv[2], "nv12") == 0 ? strandel::PixelFormat::Nv12 : strandel::PixelFormat::Rgba;
    const double fps = std::stod(argv[3]);
    const long expected = std::stol(argv[4]);

    Observed seen;
    auto opened = strandel::Session::open_impl(argv[1], format, true);
    if (!opened) {
        std::fprintf(stderr, "pacing_bench: %s\n", opened.error().display().c_str());
        return 1;
    }
    strandel::Session session = std::move(*opened);
    session.backend().on_frame([&](const strandel::VideoFrame& frame) {
        const auto now = Clock::now();
        std::lock_guard lock(seen.mutex);
        copy_pixels(frame.pixels, seen.copy);
        seen.frames.emplace_back(frame.pts, now);
    });
    session.backend().on_status([&](const strandel::SessionStatus& status) {
        std::lock_guard lock(seen.mutex);
        const auto now = Clock::now();
        seen.statuses.push_back(now);
        if (status.playing && status.current_time > 0 && status.current_time < status.duration) {
            const auto origin = now - std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(status.current_time));
            if (!seen.clock_origin || origin < *seen.clock_origin) seen.clock_origin = origin;
        }
        if (status.ended) {
            seen.at_end = true;
            seen.ended.notify_all();
        }
    });
    const auto started = Clock::now();
    if (!session.play()) return 1;
    {
        std::unique_lock lock(seen.mutex);
        seen.ended.wait_for(lock, std::chrono::duration<double>(expected / fps + 60.0), [&] { return seen.at_end; });
    }
    const auto wall = Clock::now() - started;
    session.backend().on_frame(nullptr);
    session.backend().on_status(nullptr);

    std::lock_guard lock(seen.mutex);
    const double interval = 1.0 / fps;
    long late = 0;
    double worst_lateness = 0.0;
    bool in_order = true;
    if (!seen.frames.empty()) {
        const auto origin = seen.clock_origin.value_or(seen.frames.front().second);
        for (std::size_t i = 0; i < seen.frames.size(); ++i) {
            const auto [pts, at] = seen.frames[i];
            const double lateness = std::chrono::duration<double>(at - origin).count() - pts;
            worst_lateness = std::max(worst_lateness, lateness);
            if (lateness > interval) ++late;
            if (i > 0 && pts <= seen.frames[i - 1].first) in_order = false;
        }
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < seen.statuses.size(); ++i) gaps.push_back(ms(seen.statuses[i] - seen.statuses[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    const double min_gap = gaps.empty() ? 0 : gaps.front();
    const double median_gap = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    const double max_gap = gaps.empty() ? 0 : gaps.back();
    std::printf("delivered=%zu expected=%ld late=%ld worst_late_ms=%.1f in_order=%s status_ms=%.1f/%.1f/%.1f "
                "wall_s=%.2f ended=%s\n",
                seen.frames.size(), expected, late, worst_lateness * 1000.0, in_order ? "yes" : "no", min_gap,
                median_gap, max_gap, std::chrono::duration<double>(wall).count(), seen.at_end ? "yes" : "no");
    return 0;
}
