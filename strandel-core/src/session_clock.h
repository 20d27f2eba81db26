// The session's clock: the position that frames are presented against, that every status
// reports and that sound follows. One of three kinds, chosen once when the session loop starts.
// Only the session thread uses a SessionClock; each kind still guards its state with its own
// mutex. The audio thread touches only the shared AudioClock and started flag it reads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "audio_clock.h"
#include "time_source.h"

namespace strandel {

// Plain wall time.
class WallClock {
public:
    explicit WallClock(std::shared_ptr<const TimeSource> time);
    double elapsed_seconds();
    void start();
    void pause();
    void seek_to(double seconds);

private:
    std::shared_ptr<const TimeSource> time_;
    std::mutex mutex_;
    double base_ = 0.0;
    std::optional<Instant> running_since_;
};

// Wall time that starts moving only once the audio output reports it has played sound, or at
// the latest 0.3 s after the start request.
class TimelineClock {
public:
    static constexpr double start_grace_seconds = 0.3;

    TimelineClock(std::shared_ptr<const std::atomic<bool>> started, std::shared_ptr<const TimeSource> time);
    double elapsed_seconds();
    void start();
    void pause();
    void seek_to(double seconds);

private:
    std::shared_ptr<const std::atomic<bool>> started_;
    std::shared_ptr<const TimeSource> time_;
    std::mutex mutex_;
    double base_ = 0.0;
    std::optional<Instant> running_since_;
    std::optional<Instant> start_requested_at_;
};

// Follows the audio output's frames-played counter; when that stalls for more than 0.5 s while
// running, it goes on in wall time 0.5 s behind. Never goes backwards except by a seek.
class AudioMasterClock {
public:
    static constexpr double stall_seconds = 0.5;

    AudioMasterClock(std::shared_ptr<const AudioClock> audio_clock, std::shared_ptr<const TimeSource> time);
    double elapsed_seconds();
    void start();
    void pause();
    void seek_to(double seconds);

private:
    std::shared_ptr<const AudioClock> audio_clock_;
    std::shared_ptr<const TimeSource> time_;
    std::mutex mutex_;
    Instant last_change_;
    double reported_ = 0.0;
    double last_audio_ = 0.0;
    bool running_ = false;
    bool changed_ = false;
};

class SessionClock {
public:
    enum class Kind : std::uint8_t { AudioMaster = 0, Timeline = 1, Wall = 2 };

    template <class Clock, class... Args>
    explicit SessionClock(std::in_place_type_t<Clock> kind, Args&&... args)
        : clock_(kind, std::forward<Args>(args)...) {}

    Kind kind() const { return static_cast<Kind>(clock_.index()); }

    double elapsed_seconds();
    void start();
    void pause();
    void seek_to(double seconds);

private:
    std::variant<AudioMasterClock, TimelineClock, WallClock> clock_;
};

// What an open audio output offers the clocks: its started flag and its frames-played counter.
struct AudioClockSources {
    std::shared_ptr<const std::atomic<bool>> started;
    std::shared_ptr<const AudioClock> audio_clock;
};

// The clock choice: no sound → wall clock; sound with the timeline flag → timeline clock on the
// output's started flag; sound without it → audio-master clock on the output's AudioClock.
std::shared_ptr<SessionClock> choose_session_clock(const std::optional<AudioClockSources>& sound,
                                                   bool timeline, std::shared_ptr<const TimeSource> time);

}  // namespace strandel
