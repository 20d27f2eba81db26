/*
 * Keeps sound in step with a given video position, at most one decoded chunk per pump. A pump
 * measures how far the next sample is ahead of or behind that position, turns small drifts into a
 * slight stretch or squeeze through the resampler, then decodes a chunk and pushes it to the
 * output. A drift that stays too large, or an output position that stops moving, is met by a
 * re-seek instead, which resets decoder, buffer, clock and drift state together before pumping
 * again.
 */
#include "synced_audio_player.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "audio_output/sdl_backend.h"
#include "diagnostics.h"

extern "C" {
#include <libswresample/swresample.h>
}

namespace strandel {
namespace {

// Seconds of whole frames in `samples` interleaved values.
double frames_seconds(std::size_t samples, std::uint16_t channels, std::uint32_t sample_rate) {
    // A trailing partial frame is left out: 9 values in 2 channels count as 4 frames. Zero
    // channels or a zero rate count as 1, so neither division is by zero.
    const std::size_t frames = samples / std::max<std::size_t>(channels, 1);
    return static_cast<double>(frames) / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
}

}  // namespace

// Positive drift means the sound is ahead: it pushes the ratio below 1 and the delta above 0,
// which adds samples. A ratio of 0.995 over an interval of 1000, for example, gives round(0.005 *
// 1000) = 5 extra samples.
DriftController::Step DriftController::step(double drift, double dt, std::uint32_t sample_rate) {
    // The integral also gathers drifts inside the dead band, which silences only the proportional
    // term, so a small steady offset still gets corrected. The bound limits how much a long drift
    // can leave behind to unwind.
    integral = std::clamp(integral + dt * drift, -integral_bound, integral_bound);
    const double proportional = std::abs(drift) < dead_band ? 0.0 : kp * drift;
    Step result;
    result.raw = std::clamp(1.0 - (proportional + ki * integral), 1.0 - max_correction, 1.0 + max_correction);
    ratio = smoothing * ratio + (1.0 - smoothing) * result.raw;
    result.interval = interval_for(sample_rate);
    result.delta = static_cast<std::int32_t>(std::round((1.0 - ratio) * static_cast<double>(result.interval)));
    return result;
}

Result<std::unique_ptr<SyncedAudioPlayer>> SyncedAudioPlayer::new_with_stats(AudioDecoder decoder,
                                                                             std::shared_ptr<ResourceCounters> counters) {
    const auto host = audio_backend::sdl_host();
    return new_on(std::move(decoder), std::move(counters), *host, steady_time());
}

Result<std::unique_ptr<SyncedAudioPlayer>> SyncedAudioPlayer::new_on(AudioDecoder decoder,
                                                                     std::shared_ptr<ResourceCounters> counters,
                                                                     audio_backend::AudioHost& host,
                                                                     std::shared_ptr<const TimeSource> time) {
    auto output =
        AudioOutput::open_on(host, decoder.source_sample_rate(), decoder.source_channels(), std::move(counters));
    if (!output) return fail(std::move(output).error());
    // The output is asked for the source's format but may have opened with another. The decoder
    // then has to convert to what was opened, because pump() pushes its samples unchanged.
    if ((*output)->sample_rate() != decoder.target_sample_rate() ||
        (*output)->channels() != decoder.target_channels()) {
        decoder.retarget((*output)->sample_rate(), (*output)->channels());
    }
    return std::unique_ptr<SyncedAudioPlayer>(
        new SyncedAudioPlayer(std::move(decoder), std::move(*output), std::move(time)));
}

SyncedAudioPlayer::SyncedAudioPlayer(AudioDecoder decoder, std::unique_ptr<AudioOutput> output,
                                     std::shared_ptr<const TimeSource> time)
    : decoder_(std::move(decoder)),
      output_(std::move(output)),
      time_(std::move(time)),
      last_pump_(time_->now()),
      // Any value turns the probe on, an empty one included.
      probe_(env_value("STRANDEL_SYNC_PROBE").has_value()) {}

double SyncedAudioPlayer::buffered_seconds() const {
    return frames_seconds(output_->ring_length(), output_->channels(), output_->sample_rate());
}

void SyncedAudioPlayer::set_volume(float volume) {
    output_->volume().store(std::clamp(volume, 0.0f, 1.0f));
}

void SyncedAudioPlayer::set_muted(bool muted) {
    output_->muted().store(muted);
}

Result<bool> SyncedAudioPlayer::pump(double video_position) {
    const Instant now = time_->now();
    // At least 1 ms is counted, even when two pumps share an instant or the time reads earlier
    // than before.
    const double dt = std::max(std::max(seconds_between(last_pump_, now), 0.0), 0.001);
    last_pump_ = now;

    const double played = played_seconds();
    const double drift = next_sample_time() - video_position;
    // Checked before the controller steps, so a drift about to be closed by a re-seek does not
    // enter the integral. The re-seek clears the start of the hold, so the nested pump begins a
    // new one.
    if (out_of_step(drift, now)) {
        if (auto reseek = self_heal_reseek(video_position); !reseek) return fail(std::move(reseek).error());
        return pump(video_position);
    }
    const DriftController::Step correction = controller_.step(drift, dt, output_->sample_rate());

    if (probe_ && (!last_probe_ || now - *last_probe_ >= std::chrono::seconds(1))) {
        last_probe_ = now;
        write_probe_line(played, video_position, drift, correction.delta);
    }
    if (SwrContext* resampler = decoder_.resampler()) {
        // Positive: add that many samples over the interval (the sound slows down).
        (void)swr_set_compensation(resampler, correction.delta, static_cast<int>(correction.interval));
    }

    auto next = decoder_.next_frame();
    if (!next) return fail(std::move(next).error());
    // With no chunk to queue, the stall timer is cleared: time the output spends without new sound
    // must not count as a stall once chunks come again.
    if (!*next) {
        last_audio_position_ = played;
        audio_moved_at_.reset();
        return false;
    }
    // Tested only with a chunk in hand. That chunk belongs to the old position, so it is dropped
    // before the decoder seeks.
    if (audio_stalled(played, time_->now())) {
        next->reset();
        if (auto reseek = self_heal_reseek(video_position); !reseek) return fail(std::move(reseek).error());
        return pump(video_position);
    }
    note_chunk_queued(**next);
    output_->push_samples((*next)->samples);
    return true;
}

// True once the played position has stayed the same for stall_limit_. The first call, or one that
// sees movement, only records the position and restarts the timer.
bool SyncedAudioPlayer::audio_stalled(double played, Instant now) {
    if (!last_audio_position_ || std::abs(played - *last_audio_position_) >= std::numeric_limits<double>::epsilon()) {
        last_audio_position_ = played;
        audio_moved_at_ = now;
        return false;
    }
    if (!audio_moved_at_) audio_moved_at_ = now;
    return now - *audio_moved_at_ >= stall_limit_;
}

// The controller corrects at most 1 % of the rate, so a gap of a second (a sound server that
// starts playing late) would stay for minutes; a drift that stays beyond the limit for the hold
// time is closed at once by re-seeking the sound.
bool SyncedAudioPlayer::out_of_step(double drift, Instant now) {
    // One reading back within the limit restarts the hold, so short spikes never add up to a
    // re-seek.
    if (!(std::abs(drift) > out_of_step_limit)) {
        out_of_step_since_.reset();
        return false;
    }
    if (!out_of_step_since_) out_of_step_since_ = now;
    return now - *out_of_step_since_ >= out_of_step_hold;
}

// Chunk timestamps are trusted while they follow on from each other; a jump is bridged by the
// running sum of durations, so a bad timestamp never moves the drift measurement.
void SyncedAudioPlayer::note_chunk_queued(const AudioChunk& chunk) {
    const double pts = chunk.pts;
    const double duration = frames_seconds(chunk.samples.size(), chunk.channels, chunk.sample_rate);
    // Compared before this chunk's duration is added, while continuous_end_ is still where the
    // chunk should start.
    const bool continuous = std::abs(pts - continuous_end_) < 0.5;
    continuous_end_ += duration;
    // The anchor is the last chunk whose timestamp was accepted. With 0.02 s chunks and the anchor
    // at 10.00, a pts of 10.10 misses the expected 10.02 by more than 0.01 and is bridged;
    // since_anchor_ becomes 0.02, so a following pts of 10.04 fits again and becomes the new
    // anchor.
    const bool follows_anchor =
        !anchored_ || std::abs((pts - anchor_pts_) - (since_anchor_ + duration)) < duration / 2.0;
    if (continuous && follows_anchor) {
        queued_end_ = pts + duration;
        anchored_ = true;
        anchor_pts_ = pts;
        since_anchor_ = 0.0;
    } else {
        queued_end_ = continuous_end_;
        since_anchor_ += duration;
    }
}

// The decoder seeks first, so a failure returns with the buffer, the clock and the drift state
// untouched.
VoidResult SyncedAudioPlayer::self_heal_reseek(double seconds) {
    if (auto sought = decoder_.seek(seconds); !sought) return sought;
    output_->clear_buffer();
    queued_end_ = seconds;
    continuous_end_ = seconds;
    // Without an anchor, the first chunk after the seek only has to start within 0.5 s of the
    // target.
    anchored_ = false;
    since_anchor_ = 0.0;
    output_->clock()->seek_to(seconds);
    controller_ = DriftController{};
    // Read again here so that the time spent seeking is not counted in the next pump's dt.
    last_pump_ = time_->now();
    last_audio_position_ = seconds;
    audio_moved_at_.reset();
    out_of_step_since_.reset();
    return ok();
}

// Runs before the pump's chunk is pushed, so the buffered figure leaves that chunk out, while the
// ratio already includes this pump's correction.
void SyncedAudioPlayer::write_probe_line(double played, double video_position, double drift, std::int32_t delta) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "sync-probe played=%8.3f timeline=%8.3f drift=%+8.4f ratio=%.6f sample_delta=%+5d buffered=%.3f "
                  "underruns=%llu",
                  played, video_position, drift, controller_.ratio, static_cast<int>(delta), buffered_seconds(),
                  static_cast<unsigned long long>(output_->underruns()));
    write_stderr_line(line);
}

}  // namespace strandel
