// The session loop: what the session thread does turn after turn once its decoder (and, where it
// can, its sound) is open. Each turn takes at most one command, keeps the sound buffer filled,
// decodes a few frames ahead, presents the frames that are due, notices the end of the media and
// reports a status about every 100 ms. After a seek or a release, the clock and the sound start
// once the frame that shows the position is in hand. The frame source is an interface so a
// scripted source can drive the loop in tests. Session thread only (tests call turn() on their
// own thread).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "command_channel.h"
#include "decoder.h"
#include "session_clock.h"
#include "session_shared.h"
#include "synced_audio_player.h"
#include "time_source.h"

namespace strandel {

// One step of a frame source.
struct SourceLooped {};   // the stream ended and looping is on
struct SourceEnded {};    // the stream ended and looping is off
struct SourceDropped {};  // frames before the position asked for were decoded and dropped; more to come
using SourceStep = std::variant<VideoFrame, SourceLooped, SourceEnded, SourceDropped, StrandelError>;

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // After a seek, the first frame given is the one that shows the target (the last frame at or
    // before it); the frames before it are not given. Getting there may take a while (from a key
    // frame far before the target), so a step does a bounded amount of it and says so with
    // SourceDropped, for the caller to take the next step in its next turn.
    virtual SourceStep next_step(bool looping) = 0;
    virtual VoidResult seek(double seconds) = 0;
    // Hands the frame to the frame callback, then releases it.
    virtual void present(VideoFrame frame) = 0;
    // Lets go of what decoding holds (threads, buffers) until the next step, which goes on as if
    // nothing had been released (from a seek's target when one came between). A source that
    // holds nothing worth it does nothing.
    virtual void release() {}
    // Takes the first step now, before the loop runs; the loop's first step is that one. A
    // source that has nothing to gain by it does nothing.
    virtual void prime() {}
};

// The frame source over the FFmpeg video decoder. A seek sends the decoder to a point at or
// before the target and drops the frames before the one that shows it. Released, it closes the
// decoder; the next step opens the same file again (`reopen` reads the file the decoder read,
// not its name) and goes on after the last frame presented (or from the last seek's target, or
// the start, when none was presented since), dropping what was presented. Either way, where the
// first frame decoded from the point the demuxer gives is past the frame it aims at (a seek that
// landed between key frames), it starts further back, and at last from the start. A step drops
// at most `max_dropped_per_step` frames.
class CpuSource final : public VideoSource {
public:
    static constexpr int max_dropped_per_step = 4;
    using Reopen = std::function<Result<FfmpegDecoder>()>;
    CpuSource(std::shared_ptr<SessionShared> shared, FfmpegDecoder decoder, Reopen reopen = {});
    SourceStep next_step(bool looping) override;
    VoidResult seek(double seconds) override;
    void present(VideoFrame frame) override;
    void release() override;
    void prime() override;

private:
    // Where decoding is headed after a seek or a resume: the frames up to `target` are dropped,
    // but for a seek the last of them is the one given (it shows the target).
    struct Approach {
        double target = 0.0;
        bool give_target_frame = false;
        // How far before the target the decoder was sent, and whether a frame at or before the
        // target has come since (else the decoder started too late).
        double margin = 0.0;
        bool landed = false;
        std::optional<VideoFrame> target_frame;
    };

    // Opens the decoder again where a released one left off.
    VoidResult reopen();
    // Heads for `target`: a seek's (its frame given) or a resume's (the last frame presented).
    VoidResult approach(double target, bool give_target_frame);
    // Sends the decoder `margin` seconds before the target.
    VoidResult approach_from(double margin);
    // After a start past the target: starts further back.
    VoidResult approach_further_back();
    // Opens the decoder afresh at the start of the file (or seeks there, without `reopen`).
    VoidResult approach_from_start();
    // Up to `max_dropped_per_step` frames of the way to the target.
    SourceStep approach_step(bool looping);
    // The frame (or end) that ends the approach, with `after` (past the target) kept for the
    // next step when the target's frame goes first.
    SourceStep arrive(std::optional<VideoFrame> after, bool looping);
    SourceStep decode_step(bool looping);
    SourceStep plain_step(bool looping);
    void drop(std::optional<VideoFrame>& frame);

    std::shared_ptr<SessionShared> shared_;
    std::optional<FfmpegDecoder> decoder_;
    Reopen reopen_;
    // Where decoding stands: the last frame presented, else the last seek's target.
    std::optional<double> last_presented_;
    std::optional<double> last_seek_;
    std::optional<Approach> approach_;
    // A frame decoded past a seek's target, given after the target's frame.
    std::optional<VideoFrame> next_frame_;
    // The step taken by prime(), not yet handed out.
    std::optional<SourceStep> primed_;
};

class SessionLoop {
public:
    static constexpr std::size_t max_queued_frames = 3;
    static constexpr double min_buffered_sound = 0.5;  // seconds
    static constexpr double status_interval = 0.1;     // seconds
    static constexpr double trace_interval = 5.0;      // seconds
    // A start waits at most this long for the consumer to show the picture it starts with.
    static constexpr double start_hold_limit = 1.0;  // seconds
    // Frames are presented at most this far ahead of the clock, or behind it.
    static constexpr double max_picture_lead = 0.25;  // seconds
    // Sound taken this far from the clock for clock_step_hold moves the clock to the sound.
    static constexpr double clock_step_threshold = 0.04;  // seconds
    static constexpr double clock_step_hold = 0.3;        // seconds
    // The weight of each new measurement in the time a picture takes to reach the screen.
    static constexpr double picture_delay_weight = 0.1;
    static constexpr std::chrono::milliseconds command_wait{1};

    struct Inputs {
        std::unique_ptr<VideoSource> source;
        std::unique_ptr<SyncedAudioPlayer> sound;  // null: no sound
        bool timeline = true;
        double duration = 0.0;
        CommandReceiver commands;
        std::shared_ptr<SessionShared> shared;
        std::shared_ptr<const TimeSource> time;
    };

    explicit SessionLoop(Inputs inputs);
    ~SessionLoop() { finish(); }
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    // Turns until Stop, a closed channel or a failure unwinding through the loop, then ends the
    // loop (trace, releases). Catches everything.
    void run();

    // One turn; false once the loop has been told to end (Stop or a closed channel).
    bool turn();

    // Ends the loop: resets the pending gauge, writes the loop-end trace and releases the
    // queued frames, the sound, the source and the channel. Idempotent.
    void finish();

    const LoopReport& report() const { return report_; }
    SessionClock::Kind clock_kind() const { return clock_->kind(); }
    // The session clock's position now.
    double position() { return clock_->elapsed_seconds(); }
    bool playing() const { return playing_; }
    bool ended() const { return ended_; }
    // A start is waiting for its picture to be shown before the clock and the sound start.
    bool start_held() const { return held_since_.has_value(); }
    // How far ahead of the clock frames are presented now, in seconds (behind it when negative).
    double picture_lead() const;

private:
    // The command outcome's action; true when this turn does the work.
    bool act_on(const Command& command);
    void seek_everything(double seconds);
    // Play: starts the clock and the sound at once, or holds them until the picture the start
    // presents is shown, when the consumer reports pictures and the one on the screen is not
    // the last presented.
    void start_playing();
    void start_clock_and_sound();
    // Takes the consumer's newest report of a picture shown: measures the time it took to reach
    // the screen, and ends a held start whose picture it is (or whose wait is over).
    void take_shown_report(Instant now);
    void note_presented(double pts);
    // Moves the clock to the sound when the output has taken its sound that far from the clock
    // for a while (a sound server that started or stalled late): the rate correction alone
    // would take tens of seconds to close such a gap.
    void follow_the_sound(Instant now);
    // While paused: the queue and the source's decoder go until the next Play (a Seek meanwhile
    // only moves where it goes on from).
    void release_decoder();
    void clear_queue();
    // After a seek: the clock and the sound stay at the target (stopped, when playing) until the
    // frame that shows it is decoded (the frames before it may take many turns to decode and drop).
    void hold_until_frame();
    // Decodes ahead without presenting until a frame is in hand (or nothing more comes), then
    // starts the clock and the sound; true once they run.
    bool start_with_frame_in_hand();
    void do_work();
    void pump_sound();
    // Fills the queue, with at most a queue's worth of steps per turn (a step that only dropped
    // frames ends the turn's decoding); frames that are due go out as they are decoded when
    // `present` is true.
    void decode_ahead(bool present = true);
    // Before the first Play or Seek: the queue is filled, nothing is presented.
    void preroll();
    void present_due_frames();
    void check_end();
    void report_status_when_due(Instant now);
    double reported_position() const;
    void trace_when_due(Instant now);

    std::unique_ptr<VideoSource> source_;
    std::unique_ptr<SyncedAudioPlayer> sound_;
    double duration_;
    std::optional<CommandReceiver> commands_;
    std::shared_ptr<SessionShared> shared_;
    std::shared_ptr<const TimeSource> time_;
    std::shared_ptr<SessionClock> clock_;

    std::deque<VideoFrame> queue_;
    bool playing_ = false;
    bool ended_ = false;
    bool finished_ = false;
    bool looping_ = false;
    bool any_decoded_ = false;
    bool any_presented_ = false;
    // Whether the opening frames have been decoded ahead of the first Play (or a Seek made that moot).
    bool prerolled_ = false;
    // The source has let go of its decoder; the next Play decodes ahead before the clock starts.
    bool released_ = false;
    // The clock and the sound wait for a frame at the position (after a seek or a release).
    bool awaiting_frame_ = false;
    bool loop_over_ = false;
    // Frames presented whose picture has not been reported shown yet: pts and when, oldest first.
    std::deque<std::pair<double, Instant>> unshown_;
    // The last frame presented has been reported shown (and no seek came since).
    bool picture_current_ = false;
    std::uint64_t reports_taken_ = 0;
    // From present to screen, smoothed; none before the first report.
    std::optional<double> picture_delay_;
    // When the start being held began; none when no start is held.
    std::optional<Instant> held_since_;
    // Since when the sound has been taken too far from the clock; none while it is not.
    std::optional<Instant> sound_apart_since_;
    Instant last_status_;
    Instant last_trace_;
    LoopReport report_;
};

}  // namespace strandel
