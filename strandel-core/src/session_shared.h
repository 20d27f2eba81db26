// What a Session's backend shares with its session thread: the three callback slots, the pending
// error, the loop observation, the resource counters and the consumer's reports of pictures shown. Any thread; each slot has its own lock,
// held while installing or calling its callback. The error slot is always locked before
// last_error, and last_error is never held while taking another lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "diagnostics.h"
#include "resource_stats.h"
#include "strandel/session.h"
#include "time_source.h"

namespace strandel {

// `Arg` is the callback's parameter type, a reference.
template <class Arg>
class CallbackSlot {
public:
    using Callback = std::function<void(Arg)>;

    // Replaces the callback; the old one is released while the lock is held.
    void install(Callback callback) {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    // Calls the installed callback under the slot's lock; false when none is installed.
    bool call(Arg value) {
        std::lock_guard lock(mutex_);
        if (!callback_) return false;
        callback_(value);
        return true;
    }

private:
    friend class ErrorReporting;
    std::mutex mutex_;
    Callback callback_;
};

using FrameSlot = CallbackSlot<VideoFrame&>;
using StatusSlot = CallbackSlot<const SessionStatus&>;
using ErrorSlot = CallbackSlot<const StrandelError&>;

// The error slot together with the pending error kept while no error callback is installed.
class ErrorReporting {
public:
    // Installs the callback, then takes the pending error out and, when a callback is now
    // installed, calls it with that error at once (still under the slot's lock).
    void install(ErrorCallback callback);

    // Writes "strandel: {context}: {error}" to standard error, then hands the error to the
    // callback, or keeps it as the pending error when none is pending yet.
    void report_and_deliver(std::string_view context, StrandelError error);

    std::optional<StrandelError> pending() {
        std::lock_guard lock(last_error_mutex_);
        return last_error_;
    }

private:
    ErrorSlot slot_;
    std::mutex last_error_mutex_;
    std::optional<StrandelError> last_error_;
};

// What the frames' consumer tells about the pictures it shows: whether it reports them at all, and
// the last presented frame that reached the screen, with when. Any thread, under its own lock.
class ShownPictures {
public:
    struct Report {
        std::uint64_t count = 0;  // reports so far; a new one changes it
        double pts = 0.0;
        Instant shown_at{};
    };

    void set_reported(bool reported) {
        std::lock_guard lock(mutex_);
        reported_ = reported;
    }
    void report(double pts, Instant shown_at) {
        std::lock_guard lock(mutex_);
        last_ = Report{last_.count + 1, pts, shown_at};
    }
    bool reported() const {
        std::lock_guard lock(mutex_);
        return reported_;
    }
    Report last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    mutable std::mutex mutex_;
    bool reported_ = false;
    Report last_;
};

struct SessionShared {
    FrameSlot frame_slot;
    StatusSlot status_slot;
    ErrorReporting errors;
    SharedLoopObservation loop_observation;
    std::shared_ptr<ResourceCounters> counters = std::make_shared<ResourceCounters>();
    ShownPictures shown;
};

}  // namespace strandel
