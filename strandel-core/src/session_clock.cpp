/*
 * Turns time readings or the audio position into one playback position. The two wall-time clocks
 * keep a base plus the stretch run since an instant: a pause folds that stretch into the base, a
 * seek replaces the base. The audio clock keeps the position it last reported and raises it when
 * read. TimelineClock and AudioMasterClock thus move on only if elapsed_seconds keeps being
 * called.
 */
#include "session_clock.h"

namespace strandel {

std::shared_ptr<const TimeSource> steady_time() {
    static const auto source = std::make_shared<const SteadyTimeSource>();
    return source;
}

// --- WallClock ---

WallClock::WallClock(std::shared_ptr<const TimeSource> time) : time_(std::move(time)) {}

double WallClock::elapsed_seconds() {
    std::lock_guard lock(mutex_);
    if (!running_since_) return base_;
    return base_ + seconds_between(*running_since_, time_->now());
}

void WallClock::start() {
    std::lock_guard lock(mutex_);
    // A repeated start keeps the first instant; a new one would lose the time already run.
    if (!running_since_) running_since_ = time_->now();
}

void WallClock::pause() {
    std::lock_guard lock(mutex_);
    if (running_since_) base_ += seconds_between(*running_since_, time_->now());
    running_since_.reset();
}

void WallClock::seek_to(double seconds) {
    std::lock_guard lock(mutex_);
    base_ = clamp_seek_target(seconds);
    // The running stretch begins anew here, or the time before the seek would be added to the
    // target.
    if (running_since_) running_since_ = time_->now();
}

// --- TimelineClock ---

TimelineClock::TimelineClock(std::shared_ptr<const std::atomic<bool>> started, std::shared_ptr<const TimeSource> time)
    : started_(std::move(started)), time_(std::move(time)) {}

double TimelineClock::elapsed_seconds() {
    std::lock_guard lock(mutex_);
    const Instant now = time_->now();
    if (running_since_) return base_ + seconds_between(*running_since_, now);
    if (start_requested_at_) {
        const bool output_started = started_->load(std::memory_order_acquire);
        if (output_started || seconds_between(*start_requested_at_, now) >= start_grace_seconds) {
            // The stretch begins at this read, so the wait is not counted: requested at 5.0 s and
            // read at 5.4 s without sound, it runs from 5.4 and still returns the base.
            running_since_ = now;
            return base_;
        }
    }
    return base_;
}

void TimelineClock::start() {
    std::lock_guard lock(mutex_);
    if (!running_since_ && !start_requested_at_) start_requested_at_ = time_->now();
}

void TimelineClock::pause() {
    std::lock_guard lock(mutex_);
    if (running_since_) base_ += seconds_between(*running_since_, time_->now());
    running_since_.reset();
    start_requested_at_.reset();
}

void TimelineClock::seek_to(double seconds) {
    std::lock_guard lock(mutex_);
    base_ = clamp_seek_target(seconds);
    const bool was_moving = running_since_ || start_requested_at_;
    running_since_.reset();
    // A moving clock goes back to waiting; the next read that finds the output started runs it
    // from the target.
    if (was_moving) start_requested_at_ = time_->now();
}

// --- AudioMasterClock ---

AudioMasterClock::AudioMasterClock(std::shared_ptr<const AudioClock> audio_clock, std::shared_ptr<const TimeSource> time)
    : audio_clock_(std::move(audio_clock)), time_(std::move(time)), last_change_(time_->now()) {
    reported_ = last_audio_ = audio_clock_->position();
}

double AudioMasterClock::elapsed_seconds() {
    std::lock_guard lock(mutex_);
    const Instant now = time_->now();
    const double audio = audio_clock_->position();
    if (audio != last_audio_) {
        last_audio_ = audio;
        last_change_ = now;
        changed_ = true;
    }
    if (running_) {
        const double since_change = seconds_between(last_change_, now);
        // With audio last changed to 10.0 s and that 0.8 s ago, this gives 10.3. Until the
        // position has changed once, wall time adds nothing.
        const double candidate =
            changed_ && since_change > stall_seconds ? last_audio_ + (since_change - stall_seconds) : last_audio_;
        if (candidate > reported_) reported_ = candidate;
    }
    return reported_;
}

void AudioMasterClock::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    // Paused time must not count as a stall, so the wait is measured from here.
    last_change_ = time_->now();
}

void AudioMasterClock::pause() {
    std::lock_guard lock(mutex_);
    const double audio = audio_clock_->position();
    // Takes in what was played since the last read, as reads made while paused leave reported_
    // alone.
    if (reported_ < audio) reported_ = audio;
    running_ = false;
}

void AudioMasterClock::seek_to(double seconds) {
    std::lock_guard lock(mutex_);
    const double target = clamp_seek_target(seconds);
    // Set directly, since the comparison in elapsed_seconds would refuse a target behind the
    // reported position.
    reported_ = target;
    last_audio_ = target;
    last_change_ = time_->now();
}

// --- SessionClock ---

double SessionClock::elapsed_seconds() {
    return std::visit([](auto& clock) { return clock.elapsed_seconds(); }, clock_);
}

void SessionClock::start() {
    std::visit([](auto& clock) { clock.start(); }, clock_);
}

void SessionClock::pause() {
    std::visit([](auto& clock) { clock.pause(); }, clock_);
}

void SessionClock::seek_to(double seconds) {
    std::visit([seconds](auto& clock) { clock.seek_to(seconds); }, clock_);
}

std::shared_ptr<SessionClock> choose_session_clock(const std::optional<AudioClockSources>& sound,
                                                   bool timeline, std::shared_ptr<const TimeSource> time) {
    if (!sound) return std::make_shared<SessionClock>(std::in_place_type<WallClock>, std::move(time));
    if (timeline)
        return std::make_shared<SessionClock>(std::in_place_type<TimelineClock>, sound->started, std::move(time));
    return std::make_shared<SessionClock>(std::in_place_type<AudioMasterClock>, sound->audio_clock, std::move(time));
}

}  // namespace strandel
