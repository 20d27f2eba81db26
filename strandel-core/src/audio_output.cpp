/*
 * Carries interleaved samples from the pushing side to the device's render callback through a
 * mutex-guarded ring, and advances the clock by the whole frames the callback takes. Opening
 * settles on a configuration first, then builds the shared state for it, then the stream whose
 * callback reads that state. The started flag rises when a render takes a whole frame and falls on
 * a clear, a pause or silencing. The ring's length is mirrored in an atomic level that feeds the
 * counters.
 */
#include "audio_output.h"

#include <algorithm>
#include <limits>

#include "audio_output/sdl_backend.h"
#include "diagnostics.h"

namespace strandel {
namespace {

std::uint32_t gauge_value(std::size_t length) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max()));
}

void report_stream_error(std::string_view text) {
    write_stderr_line("strandel audio output stream error: " + std::string(text));
}

}  // namespace

// Without session counters it makes its own, so later code can dereference them unconditionally.
AudioOutput::Shared::Shared(std::uint32_t rate, std::uint16_t channel_count,
                            std::shared_ptr<ResourceCounters> session_counters)
    : clock(std::make_shared<AudioClock>(rate)),
      counters(session_counters ? std::move(session_counters) : std::make_shared<ResourceCounters>()),
      started(std::make_shared<std::atomic<bool>>(false)),
      sample_rate(rate),
      channels(channel_count) {}

// The exchange hands each caller the level its predecessor stored, so the before and after values
// stay chained when pushes and renders overlap: 0 to 960, then 960 to 480.
void AudioOutput::Shared::set_level(std::size_t ring_length) {
    const std::uint32_t after = gauge_value(ring_length);
    const std::uint32_t before = level.exchange(after);
    carry_audio_buffered(*counters, before, after);
}

// The result may differ from the request: 44100 Hz asked of a device listing only 48000 to 96000
// gets the device's default. With no default either, the request is tried anyway.
audio_backend::StreamConfig choose_output_config(audio_backend::OutputDevice& device, std::uint32_t sample_rate,
                                                 std::uint16_t channels) {
    const audio_backend::StreamConfig asked{channels, sample_rate};
    if (auto ranges = device.supported_output_configs()) {
        const bool listed = std::any_of(ranges->begin(), ranges->end(), [&](const audio_backend::ConfigRange& range) {
            return range.channels == channels && range.min_sample_rate <= sample_rate &&
                   sample_rate <= range.max_sample_rate;
        });
        if (listed) return asked;
    }
    if (auto fallback = device.default_output_config()) return *fallback;
    return asked;
}

void render_output(AudioOutput::Shared& shared, std::span<float> buffer) {
    // Silence returns before the ring is touched, so queued samples stay, the clock stands still
    // and no underrun is counted.
    if (shared.silent.load()) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return;
    }
    std::lock_guard lock(shared.ring_mutex);
    const float volume = shared.volume.load();
    const bool muted = shared.muted.load();
    const std::size_t taken = shared.ring.take_into(buffer, volume, muted);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(taken), buffer.end(), 0.0f);

    // The minimum of 1 keeps a zero channel count from dividing by zero below.
    const std::size_t frame = std::max<std::size_t>(shared.channels, 1);
    if (taken >= frame) {
        shared.started->store(true, std::memory_order_release);
        shared.clock->add_frames(taken / frame);
    }
    // Underruns count samples, not frames: a stereo buffer of 1024 with 960 taken adds 64 here,
    // while the clock moves 480 frames.
    if (taken < buffer.size()) {
        const std::uint64_t silence = buffer.size() - taken;
        shared.underruns.fetch_add(silence);
        note_underrun_samples(*shared.counters, silence);
    }
    shared.set_level(shared.ring.size());
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open_with_stats(std::uint32_t sample_rate, std::uint16_t channels,
                                                                  std::shared_ptr<ResourceCounters> counters) {
    const auto host = audio_backend::sdl_host();
    return open_on(*host, sample_rate, channels, std::move(counters));
}

Result<std::unique_ptr<AudioOutput>> AudioOutput::open_on(audio_backend::AudioHost& host, std::uint32_t sample_rate,
                                                          std::uint16_t channels,
                                                          std::shared_ptr<ResourceCounters> counters) {
    auto device = host.default_output_device();
    if (!device) return fail(StrandelError::open("no audio output device available"));
    const audio_backend::StreamConfig config = choose_output_config(*device, sample_rate, channels);

    auto shared = std::make_shared<Shared>(config.sample_rate, config.channels, std::move(counters));
    // The callback holds a plain pointer, so the shared state must outlive the stream; the
    // destructor drops the stream first.
    auto render = [shared = shared.get()](std::span<float> buffer) { render_output(*shared, buffer); };
    auto stream = device->build_output_stream(config, std::move(render), report_stream_error);
    if (!stream) return fail(StrandelError::open(std::move(stream).error()));

    std::unique_ptr<AudioOutput> output(new AudioOutput(std::move(shared)));
    output->stream_ = std::move(*stream);
    return output;
}

AudioOutput::~AudioOutput() {
    stream_.reset();  // no render callback runs after this
    // Takes this output's remaining samples out of the counters, which other owners may still
    // hold.
    shared_->set_level(0);
}

void AudioOutput::push_samples(std::span<const float> samples) {
    std::size_t length = 0;
    {
        std::lock_guard lock(shared_->ring_mutex);
        shared_->ring.push(samples);
        length = shared_->ring.size();
    }
    shared_->set_level(length);
}

void AudioOutput::clear_buffer() {
    {
        std::lock_guard lock(shared_->ring_mutex);
        shared_->ring.clear();
    }
    // The flag falls after the ring is emptied; lowered earlier, a render could take old samples
    // and raise it again.
    shared_->set_level(0);
    shared_->started->store(false, std::memory_order_release);
}

VoidResult AudioOutput::play() {
    if (auto done = stream_->play(); !done) return fail(StrandelError::decode(done.error()));
    return ok();
}

// A failed pause leaves the flag as it was, since the stream may still be rendering.
VoidResult AudioOutput::pause() {
    if (auto done = stream_->pause(); !done) return fail(StrandelError::decode(done.error()));
    // No render callback runs now until play: a clock following the flag waits for the sound
    // to be taken again, instead of running ahead of it by up to a buffer.
    shared_->started->store(false, std::memory_order_release);
    return ok();
}

// Ending silence does not raise the flag; the next render that takes a whole frame does.
void AudioOutput::set_silent(bool silent) {
    shared_->silent.store(silent);
    if (silent) shared_->started->store(false, std::memory_order_release);
}

// Counted in samples: 480 queued stereo frames give 960.
std::size_t AudioOutput::ring_length() const {
    std::lock_guard lock(shared_->ring_mutex);
    return shared_->ring.size();
}

}  // namespace strandel
