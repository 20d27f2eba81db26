// Keeps a session's sound in step with its video. It owns the audio decoder and the audio
// output; each pump measures the drift between the sound being heard and the video position,
// turns it into a small resampling-rate correction (a PI controller feeding libswresample's
// drift compensation), then decodes one chunk and queues it. A frozen audio clock while chunks
// keep coming, or a drift too large for the controller that does not go away, makes it re-seek
// the sound to the video by itself.
// Threads: only the session thread calls it; the platform audio thread drains the output meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio_decoder.h"
#include "audio_output.h"
#include "audio_output/audio_backend.h"
#include "resource_stats.h"
#include "strandel/error.h"
#include "time_source.h"

namespace strandel {

// The PI controller: drift in seconds in, a smoothed rate ratio and a compensation in samples out.
struct DriftController {
    static constexpr double initial_kp = 0.1;
    static constexpr double initial_ki = 0.01;
    static constexpr double integral_bound = 0.012;
    static constexpr double dead_band = 0.005;  // seconds; applies to the proportional term only
    static constexpr double max_correction = 0.01;
    static constexpr double smoothing = 0.85;

    double kp = initial_kp;
    double ki = initial_ki;
    double integral = 0.0;
    double ratio = 1.0;

    struct Step {
        double raw = 1.0;         // the unsmoothed ratio after clamping
        std::int32_t delta = 0;   // samples to add (positive) or remove over one interval
        std::uint32_t interval = 0;
    };

    // One pump's update for a drift (positive: the sound is ahead) after `dt` seconds.
    Step step(double drift, double dt, std::uint32_t sample_rate);

    // Output samples over which a compensation applies: a tenth of a second.
    static std::uint32_t interval_for(std::uint32_t sample_rate) { return sample_rate / 10; }
};

class SyncedAudioPlayer {
public:
    // A drift beyond this many seconds for the hold time re-seeks the sound to the video.
    static constexpr double out_of_step_limit = 0.2;
    static constexpr Duration out_of_step_hold = std::chrono::milliseconds(500);

    // Opens the default audio output for the decoder's format and takes the decoder over.
    static Result<std::unique_ptr<SyncedAudioPlayer>> new_with_stats(AudioDecoder decoder,
                                                                     std::shared_ptr<ResourceCounters> counters);
    // The same on a given audio library and time source (tests pass fakes).
    static Result<std::unique_ptr<SyncedAudioPlayer>> new_on(AudioDecoder decoder,
                                                             std::shared_ptr<ResourceCounters> counters,
                                                             audio_backend::AudioHost& host,
                                                             std::shared_ptr<const TimeSource> time);

    // Sound queued but not yet played, in seconds (whole frames only).
    double buffered_seconds() const;
    // The media time of the next sample the output takes: the end of what was queued, less
    // what still waits in the ring.
    double next_sample_time() const { return queued_end_ - buffered_seconds(); }

    // Corrects the rate for the drift against `video_position`, then queues one chunk: true when
    // one was queued, false at the end of the audio stream, or the decoder's error.
    Result<bool> pump(double video_position);

    // Moves the sound to `seconds`: decoder, ring, audio clock and controller. A failed decoder
    // seek changes nothing else.
    VoidResult self_heal_reseek(double seconds);
    VoidResult seek(double seconds) { return self_heal_reseek(seconds); }

    VoidResult play() { return output_->play(); }
    VoidResult pause() { return output_->pause(); }

    // Clamped to 0..1; both take effect at the next render callback.
    void set_volume(float volume);
    void set_muted(bool muted);

    AudioOutput& output() { return *output_; }
    const AudioDecoder& decoder() const { return decoder_; }
    const DriftController& controller() const { return controller_; }

private:
    SyncedAudioPlayer(AudioDecoder decoder, std::unique_ptr<AudioOutput> output,
                      std::shared_ptr<const TimeSource> time);

    // The audio position: frames played / sample rate.
    double played_seconds() const { return output_->clock()->position(); }
    void write_probe_line(double played, double video_position, double drift, std::int32_t delta);
    // True when the clock has stood still for the stall limit (and notes its movement otherwise).
    bool audio_stalled(double played, Instant now);
    // True when the drift has stayed beyond the limit for the hold time (and notes when it left).
    bool out_of_step(double drift, Instant now);
    void note_chunk_queued(const AudioChunk& chunk);

    AudioDecoder decoder_;
    std::unique_ptr<AudioOutput> output_;
    std::shared_ptr<const TimeSource> time_;

    DriftController controller_;
    double queued_end_ = 0.0;
    double continuous_end_ = 0.0;
    bool anchored_ = false;
    double anchor_pts_ = 0.0;
    double since_anchor_ = 0.0;
    std::optional<double> last_audio_position_;
    std::optional<Instant> audio_moved_at_;
    Duration stall_limit_ = std::chrono::seconds(3);
    std::optional<Instant> out_of_step_since_;
    Instant last_pump_;
    bool probe_ = false;
    std::optional<Instant> last_probe_;
};

}  // namespace strandel
