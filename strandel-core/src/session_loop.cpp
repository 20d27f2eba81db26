#include "session_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "common/heap_release.h"

namespace strandel {

namespace {

constexpr std::string_view decode_failed_context =
    "the decoder failed during playback, so this session will deliver whatever is already queued and then no more";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::optional<AudioClockSources> clock_sources_of(SyncedAudioPlayer* sound) {
    if (!sound) return std::nullopt;
    return AudioClockSources{sound->output().started(), sound->output().clock()};
}

}  // namespace

// --- ErrorReporting ---

void ErrorReporting::install(ErrorCallback callback) {
    std::lock_guard slot_lock(slot_.mutex_);
    slot_.callback_ = std::move(callback);
    std::optional<StrandelError> taken;
    {
        std::lock_guard pending_lock(last_error_mutex_);
        taken.swap(last_error_);
    }
    if (taken && slot_.callback_) slot_.callback_(*taken);
}

void ErrorReporting::report_and_deliver(std::string_view context, StrandelError error) {
    write_diagnostic(std::string(context) + ": " + error.display());
    std::lock_guard slot_lock(slot_.mutex_);
    if (slot_.callback_) {
        slot_.callback_(error);
        return;
    }
    std::lock_guard pending_lock(last_error_mutex_);
    if (!last_error_) last_error_ = std::move(error);
}

// --- CpuSource ---

namespace {

// A frame time read from the file and a target computed from such times may differ in their
// last bits: a frame this close to the target is at it.
constexpr double same_time = 1e-6;  // seconds
// The first step back from a start that came too late; each next one is twice the one before.
constexpr double first_step_back = 1.0;  // seconds

}  // namespace

CpuSource::CpuSource(std::shared_ptr<SessionShared> shared, FfmpegDecoder decoder, Reopen reopen)
    : shared_(std::move(shared)), decoder_(std::move(decoder)), reopen_(std::move(reopen)) {}

SourceStep CpuSource::next_step(bool looping) {
    if (primed_) {
        SourceStep step = std::move(*primed_);
        primed_.reset();
        if (looping && std::holds_alternative<SourceEnded>(step)) return SourceLooped{};
        return step;
    }
    return decode_step(looping);
}

void CpuSource::prime() {
    if (!primed_) primed_ = decode_step(false);
}

SourceStep CpuSource::decode_step(bool looping) {
    if (auto opened = reopen(); !opened) return std::move(opened).error();
    if (next_frame_) {
        VideoFrame frame = std::move(*next_frame_);
        next_frame_.reset();
        return frame;
    }
    if (approach_) return approach_step(looping);
    return plain_step(looping);
}

SourceStep CpuSource::plain_step(bool looping) {
    auto frame = decoder_->next_frame();
    if (!frame) return std::move(frame).error();
    if (*frame) return std::move(**frame);
    if (looping) return SourceLooped{};
    return SourceEnded{};
}

SourceStep CpuSource::approach_step(bool looping) {
    for (int decoded = 0; decoded < max_dropped_per_step; ++decoded) {
        auto frame = decoder_->next_frame();
        if (!frame) return std::move(frame).error();
        Approach& way = *approach_;
        if (*frame && (*frame)->pts <= way.target + same_time) {
            way.landed = true;
            if (!way.give_target_frame) {
                drop(*frame);
                continue;
            }
            drop(way.target_frame);
            way.target_frame = std::move(*frame);
            // No later frame can be at or before a target it is at.
            if (way.target_frame->pts >= way.target - same_time) return arrive(std::nullopt, looping);
            continue;
        }
        if (way.landed) return arrive(std::move(*frame), looping);
        // The first frame from where the decoder was sent is past the target (or there is none):
        // the frames between would be lost.
        drop(*frame);
        if (auto back = approach_further_back(); !back) return std::move(back).error();
    }
    return SourceDropped{};
}

SourceStep CpuSource::arrive(std::optional<VideoFrame> after, bool looping) {
    if (approach_->target_frame) {
        VideoFrame frame = std::move(*approach_->target_frame);
        approach_.reset();
        next_frame_ = std::move(after);  // at the end, the decoder gives the end again
        return frame;
    }
    approach_.reset();
    if (after) return std::move(*after);
    if (looping) return SourceLooped{};
    return SourceEnded{};
}

void CpuSource::drop(std::optional<VideoFrame>& frame) {
    if (frame && decoder_) decoder_->recycle(std::move(frame->pixels));
    frame.reset();
}

VoidResult CpuSource::seek(double seconds) {
    primed_.reset();
    last_presented_.reset();
    last_seek_ = seconds;
    if (!decoder_) return ok();  // the reopen heads there
    return approach(seconds, true);
}

void CpuSource::present(VideoFrame frame) {
    last_presented_ = frame.pts;
    shared_->frame_slot.call(frame);
    if (decoder_) decoder_->recycle(std::move(frame.pixels));
}

void CpuSource::release() {
    if (!reopen_) return;
    primed_.reset();  // decoded again after the reopen
    next_frame_.reset();
    approach_.reset();
    decoder_.reset();
}

VoidResult CpuSource::reopen() {
    if (decoder_) return ok();
    auto opened = reopen_();
    if (!opened) return fail(std::move(opened).error());
    decoder_.emplace(std::move(*opened));
    if (last_presented_) return approach(*last_presented_, false);
    if (last_seek_) return approach(*last_seek_, true);
    return ok();
}

VoidResult CpuSource::approach(double target, bool give_target_frame) {
    drop(next_frame_);
    if (approach_) drop(approach_->target_frame);
    approach_ = Approach{};
    approach_->target = target;
    approach_->give_target_frame = give_target_frame;
    return approach_from(0.0);
}

VoidResult CpuSource::approach_from(double margin) {
    Approach& way = *approach_;
    way.margin = margin;
    drop(way.target_frame);
    const double aim = way.target - margin;
    if (aim < 0.0) return approach_from_start();
    // A seek sent to the start takes what the start gives: a target before the first frame is
    // shown by that frame. A resume must find the last frame presented again.
    way.landed = way.give_target_frame && aim <= 0.0;
    if (decoder_->seek(aim)) return ok();
    return approach_from_start();
}

// Each step back is twice the one before, so a file whose seeks land far from their target
// costs a few seeks, not one per frame. A step back past the start leaves the start of the file
// as the one sure place.
VoidResult CpuSource::approach_further_back() {
    const double margin = approach_->margin;
    return approach_from(margin > 0.0 ? margin * 2.0 : first_step_back);
}

VoidResult CpuSource::approach_from_start() {
    approach_->landed = true;  // from the start, every frame counts
    drop(approach_->target_frame);
    if (!reopen_) return decoder_->seek(0.0);
    decoder_.reset();
    auto opened = reopen_();
    if (!opened) return fail(std::move(opened).error());
    decoder_.emplace(std::move(*opened));
    return ok();
}

// --- SessionLoop ---

SessionLoop::SessionLoop(Inputs inputs)
    : source_(std::move(inputs.source)),
      sound_(std::move(inputs.sound)),
      duration_(inputs.duration),
      commands_(std::move(inputs.commands)),
      shared_(std::move(inputs.shared)),
      time_(std::move(inputs.time)),
      clock_(choose_session_clock(clock_sources_of(sound_.get()), inputs.timeline, time_)),
      last_status_(time_->now()),
      last_trace_(last_status_) {}

void SessionLoop::run() {
    try {
        while (turn()) {
        }
    } catch (const std::exception& failure) {
        write_diagnostic(std::string("the session loop failed: ") + failure.what());
    } catch (...) {
        write_diagnostic("the session loop failed with an unknown exception");
    }
    finish();
}

bool SessionLoop::turn() {
    if (loop_over_) return false;
    report_.iterations += 1;
    const auto outcome = commands_->receive_within(command_wait);
    bool work = playing_ && !ended_;
    if (const auto* command = std::get_if<Command>(&outcome)) {
        if (std::holds_alternative<command::Stop>(*command)) {
            report_.end_reason = LoopEndReason::Stop;
            loop_over_ = true;
            return false;
        }
        work = act_on(*command);
    } else if (std::holds_alternative<CommandReceiver::Disconnected>(outcome)) {
        report_.end_reason = LoopEndReason::Disconnected;
        loop_over_ = true;
        return false;
    }
    take_shown_report(time_->now());
    if (work)
        do_work();
    else if (!prerolled_ && !released_)
        preroll();
    const Instant now = time_->now();
    report_status_when_due(now);
    trace_when_due(now);
    return true;
}

bool SessionLoop::act_on(const Command& command) {
    const bool keep_working = playing_ && !ended_;
    return std::visit(
        Overloaded{
            [&](const command::Play&) {
                // The clock starts with the opening frames in hand, so that they are not late;
                // a released decoder is opened again for them.
                released_ = false;
                preroll();
                // After a seek or a release the frame at the position may take a few turns to
                // reach: the clock and the sound then start with it.
                if (!awaiting_frame_) start_playing();
                playing_ = true;
                return !ended_;
            },
            [&](const command::Pause&) {
                held_since_.reset();
                clock_->pause();
                if (sound_) {
                    (void)sound_->pause();
                    sound_->output().set_silent(false);
                }
                playing_ = false;
                return false;
            },
            [&](const command::Seek& seek) {
                // A seek while paused decodes nothing; a released source stays released, opens
                // again at its next step and goes on from the target, so Play fills the queue
                // first.
                if (playing_) released_ = false;
                prerolled_ = !released_;
                seek_everything(seek.seconds);
                ended_ = false;
                return playing_;
            },
            [&](const command::SetVolume& volume) {
                if (sound_) sound_->set_volume(volume.volume);
                return keep_working;
            },
            [&](const command::SetMuted& muted) {
                if (sound_) sound_->set_muted(muted.muted);
                return keep_working;
            },
            [&](const command::SetLooping& looping) {
                looping_ = looping.looping;
                return keep_working;
            },
            [&](const command::Stop&) { return false; },
            [&](const command::ReleaseDecoder&) {
                if (!keep_working) release_decoder();
                return keep_working;
            },
        },
        command);
}

void SessionLoop::seek_everything(double seconds) {
    hold_until_frame();
    (void)source_->seek(seconds);
    if (sound_) (void)sound_->seek(seconds);
    clock_->seek_to(seconds);
    clear_queue();
    finished_ = false;
    // Reports of pictures from before the seek match nothing any more.
    unshown_.clear();
    picture_current_ = false;
}

// The sound must not be heard before the picture it belongs to: the first picture of a start
// takes its upload, drawing, read-back and the window's paint to appear, while the sound would
// be on its way at once. So when the consumer reports its pictures, a start whose picture is
// not on the screen yet keeps the output silent (running, so that the sound server's stream
// does not run dry; its ring fills meanwhile) and the clock where it stands until that picture
// is shown, or at most start_hold_limit. A Play from a pause whose picture is still on the
// screen starts at once.
void SessionLoop::start_playing() {
    if (sound_ && shared_->shown.reported() && !picture_current_) {
        if (!held_since_) held_since_ = time_->now();
        sound_->output().set_silent(true);
        (void)sound_->play();
        return;
    }
    start_clock_and_sound();
}

void SessionLoop::start_clock_and_sound() {
    held_since_.reset();
    clock_->start();
    if (!sound_) return;
    sound_->output().set_silent(false);
    (void)sound_->play();
}

void SessionLoop::note_presented(double pts) {
    // A consumer that reports nothing, or reports only some, keeps this short.
    constexpr std::size_t kept = 16;
    if (unshown_.size() == kept) unshown_.pop_front();
    unshown_.emplace_back(pts, time_->now());
    picture_current_ = false;
}

void SessionLoop::take_shown_report(Instant now) {
    const ShownPictures::Report report = shared_->shown.last();
    if (report.count != reports_taken_) {
        reports_taken_ = report.count;
        const auto match = std::find_if(unshown_.begin(), unshown_.end(), [&](const auto& presented) {
            return std::abs(presented.first - report.pts) < 1e-9;
        });
        if (match != unshown_.end()) {
            const double delay = std::max(seconds_between(match->second, report.shown_at), 0.0);
            picture_delay_ = picture_delay_ ? *picture_delay_ + picture_delay_weight * (delay - *picture_delay_) : delay;
            // The pictures before it will not be shown any more.
            unshown_.erase(unshown_.begin(), std::next(match));
            if (unshown_.empty()) picture_current_ = true;
        }
    }
    if (held_since_ && (picture_current_ || !shared_->shown.reported() ||
                        seconds_between(*held_since_, now) >= start_hold_limit)) {
        start_clock_and_sound();
    }
}

// A picture takes `picture_delay_` from its present to the screen, a sample the output's delay
// from the clock to the ear: frames go out early (or late, when the sound takes longer) by the
// difference, so that both arrive together. Without sound there is nothing to arrive with.
double SessionLoop::picture_lead() const {
    if (!sound_ || !picture_delay_ || held_since_ || !shared_->shown.reported()) return 0.0;
    return std::clamp(*picture_delay_ - sound_->output().delay_seconds(), -max_picture_lead, max_picture_lead);
}

void SessionLoop::release_decoder() {
    if (released_) return;
    released_ = true;
    // The source opens again at its next step: Play fills the queue first, with the frames
    // decoded ahead decoded again, and the clock waits for the first of them.
    prerolled_ = false;
    awaiting_frame_ = true;
    if (!queue_.empty()) finished_ = false;
    // The frames and the decoder's pools were large: their pages go back to the system.
    common::release_to_system([this] {
        clear_queue();
        source_->release();
    });
}

void SessionLoop::clear_queue() {
    queue_.clear();
    set_decoded_pending(*shared_->counters, 0);
}

void SessionLoop::hold_until_frame() {
    awaiting_frame_ = true;
    // A start held for its picture starts again once the frame is in hand.
    held_since_.reset();
    if (!playing_) return;  // Play starts them
    clock_->pause();
    if (!sound_) return;
    (void)sound_->pause();
    sound_->output().set_silent(false);
}

bool SessionLoop::start_with_frame_in_hand() {
    if (!awaiting_frame_) return true;
    if (queue_.empty() && !finished_) decode_ahead(false);
    if (queue_.empty() && !finished_) return false;
    awaiting_frame_ = false;
    start_playing();
    return true;
}

void SessionLoop::do_work() {
    if (!start_with_frame_in_hand()) return;
    pump_sound();
    decode_ahead();
    present_due_frames();
    check_end();
}

void SessionLoop::follow_the_sound(Instant now) {
    const bool taking = sound_ && !held_since_ && clock_->kind() == SessionClock::Kind::Timeline &&
                        sound_->output().started()->load(std::memory_order_acquire) &&
                        sound_->buffered_seconds() > 0.0;  // an ended sound track stops nothing
    const double apart = taking ? sound_->heard_seconds() - clock_->elapsed_seconds() : 0.0;
    if (std::abs(apart) <= clock_step_threshold) {
        sound_apart_since_.reset();
        return;
    }
    if (!sound_apart_since_) sound_apart_since_ = now;
    if (seconds_between(*sound_apart_since_, now) < clock_step_hold) return;
    sound_apart_since_.reset();
    // The output is running, so the clock runs on from there at once.
    clock_->seek_to(sound_->heard_seconds());
}

void SessionLoop::pump_sound() {
    if (!sound_) return;
    follow_the_sound(time_->now());
    const double position = clock_->elapsed_seconds();
    while (sound_->buffered_seconds() < min_buffered_sound) {
        auto queued = sound_->pump(position);
        if (!queued || !*queued) break;  // end of the audio stream, or an error (dropped)
    }
}

void SessionLoop::preroll() {
    if (prerolled_) return;
    prerolled_ = true;
    decode_ahead(false);
}

void SessionLoop::decode_ahead(bool present) {
    // A queue's worth at most per turn: a decoder behind the clock finds each frame due as it
    // comes out, so the queue never fills, and the turn would otherwise last to the end of the
    // media without a status, a command or a sound pump.
    for (std::size_t steps = 0; steps < max_queued_frames && !finished_ && queue_.size() < max_queued_frames; ++steps) {
        SourceStep step = source_->next_step(looping_);
        if (auto* frame = std::get_if<VideoFrame>(&step)) {
            queue_.push_back(std::move(*frame));
            if (!any_decoded_) trace_startup("first frame decoded");
            any_decoded_ = true;
            report_.decoded += 1;
            note_decoded_frame(shared_->counters.get());
            set_decoded_pending(*shared_->counters, static_cast<std::uint32_t>(queue_.size()));
            // A frame that is due goes out at once, not after the frames decoded behind it.
            if (present) present_due_frames();
        } else if (std::holds_alternative<SourceLooped>(step)) {
            seek_everything(0.0);
            return;
        } else if (std::holds_alternative<SourceDropped>(step)) {
            return;  // the rest of the way in the next turn, after its command
        } else if (std::holds_alternative<SourceEnded>(step)) {
            finished_ = true;
        } else {
            shared_->errors.report_and_deliver(decode_failed_context, std::get<StrandelError>(std::move(step)));
            finished_ = true;
        }
    }
}

void SessionLoop::present_due_frames() {
    while (!queue_.empty()) {
        if (queue_.front().pts > clock_->elapsed_seconds() + picture_lead()) return;
        VideoFrame frame = std::move(queue_.front());
        queue_.pop_front();
        set_decoded_pending(*shared_->counters, static_cast<std::uint32_t>(queue_.size()));
        if (!any_presented_) trace_startup("first frame presented, so a consumer drawing now has something to take");
        any_presented_ = true;
        report_.presented += 1;
        note_presented(frame.pts);
        source_->present(std::move(frame));
    }
}

void SessionLoop::check_end() {
    if (queue_.empty() && finished_) {
        held_since_.reset();
        clock_->pause();
        if (sound_) {
            (void)sound_->pause();
            sound_->output().set_silent(false);
        }
        playing_ = false;
        ended_ = true;
    } else {
        playing_ = true;
        ended_ = false;
    }
}

// The clock's position, held at the duration: a decoder behind the clock still has frames to
// show when the clock passes the end, and a position past the end means nothing to anyone.
double SessionLoop::reported_position() const {
    if (ended_) return duration_;
    const double position = clock_->elapsed_seconds();
    return duration_ > 0.0 ? std::min(position, duration_) : position;
}

void SessionLoop::report_status_when_due(Instant now) {
    if (seconds_between(last_status_, now) < status_interval) return;
    last_status_ = now;
    const SessionStatus status{reported_position(), duration_, playing_, ended_};
    if (shared_->status_slot.call(status))
        report_.status_delivered += 1;
    else
        report_.status_dropped += 1;
    report_.publish_to(shared_->loop_observation);
}

void SessionLoop::trace_when_due(Instant now) {
    if (seconds_between(last_trace_, now) < trace_interval) return;
    last_trace_ = now;
    report_.publish_to(shared_->loop_observation);
    trace_startup("the session loop is turning: " + report_.summary());
    if (picture_delay_) {
        char line[128];
        std::snprintf(line, sizeof line, "pictures reach the screen %.3f s after their present; presented %.3f s ahead",
                      *picture_delay_, picture_lead());
        trace_startup(line);
    }
}

void SessionLoop::finish() {
    if (!source_) return;
    set_decoded_pending(*shared_->counters, 0);
    report_.trace_loop_end();
    queue_.clear();
    clock_.reset();
    sound_.reset();
    source_.reset();
    commands_.reset();
    shared_.reset();
}

}  // namespace strandel
