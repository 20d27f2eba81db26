// Helpers for the Session tests: a recorder installed as the session's callbacks, waiting on it
// with generous deadlines, and the number of this process's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "strandel/session.h"

namespace strandel::testing_support {

using Clock = std::chrono::steady_clock;

struct Recorded {
    std::vector<double> frame_pts;
    std::vector<std::pair<Clock::time_point, SessionStatus>> statuses;
    std::vector<StrandelError> errors;
};

class Recorder {
public:
    void install(Session& session) {
        session.backend().on_frame([this](const VideoFrame& f) { update([&](Recorded& r) { r.frame_pts.push_back(f.pts); }); });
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
