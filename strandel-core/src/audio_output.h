// Plays interleaved f32 samples on the system's default audio output device. The synchronised
// audio player owns it: the session thread pushes samples, clears the ring and reads the
// buffered length; the platform audio thread drains the ring in the render callback, applies
// volume and mute, pads with silence and advances the AudioClock and the started flag.
// Threads: the session thread calls every method; volume, mute, the clock, the started flag and
// the counters are atomics that any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "audio_clock.h"
#include "audio_output/audio_backend.h"
#include "audio_output/sample_ring.h"
#include "resource_stats.h"
#include "strandel/error.h"

namespace strandel {

class AudioOutput {
public:
    // Opens the default device of the platform's audio library.
    static Result<std::unique_ptr<AudioOutput>> open_with_stats(std::uint32_t sample_rate, std::uint16_t channels,
                                                                std::shared_ptr<ResourceCounters> counters);
    // The same on a given audio library (tests pass a fake one).
    static Result<std::unique_ptr<AudioOutput>> open_on(audio_backend::AudioHost& host, std::uint32_t sample_rate,
                                                        std::uint16_t channels,
                                                        std::shared_ptr<ResourceCounters> counters);

    // Stops the stream, then sets the level to 0 (carried to the counters).
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Appends to the ring (which only ever grows here, never in the render callback).
    void push_samples(std::span<const float> samples);
    // Empties the ring and clears `started`.
    void clear_buffer();
    VoidResult play();
    // Also clears `started`.
    VoidResult pause();
    // While silent, a running stream plays silence and takes nothing from the ring (the clock
    // and `started` stand, no underrun is counted), so that the sound server's stream runs on
    // and the first sound taken afterwards reaches the ear no later than any other. Setting it
    // clears `started`.
    void set_silent(bool silent);
    bool silent() const { return shared_->silent.load(); }

    // The stream's delay from the render callback to the ear (see OutputStream::delay_seconds).
    double delay_seconds() const { return stream_->delay_seconds(); }

    // Samples waiting in the ring, read under the ring's lock.
    std::size_t ring_length() const;

    // The configuration the stream was built with (it may differ from the one asked for).
    std::uint32_t sample_rate() const { return shared_->sample_rate; }
    std::uint16_t channels() const { return shared_->channels; }

    const std::shared_ptr<AudioClock>& clock() const { return shared_->clock; }
    std::shared_ptr<const std::atomic<bool>> started() const { return shared_->started; }
    std::atomic<float>& volume() { return shared_->volume; }
    std::atomic<bool>& muted() { return shared_->muted; }
    std::uint64_t underruns() const { return shared_->underruns.load(); }
    std::uint32_t level() const { return shared_->level.load(); }

    // What the render callback reaches; released after the stream.
    struct Shared {
        Shared(std::uint32_t rate, std::uint16_t channel_count, std::shared_ptr<ResourceCounters> session_counters);

        mutable std::mutex ring_mutex;
        SampleRing ring;  // guarded by ring_mutex
        std::shared_ptr<AudioClock> clock;
        std::atomic<float> volume{1.0f};
        std::atomic<bool> muted{false};
        std::atomic<bool> silent{false};
        std::atomic<std::uint64_t> underruns{0};
        std::atomic<std::uint32_t> level{0};
        std::shared_ptr<ResourceCounters> counters;
        std::shared_ptr<std::atomic<bool>> started;
        const std::uint32_t sample_rate;
        const std::uint16_t channels;

        // Swaps `level` to the ring's length and carries the change to the gauges. Under the
        // ring's lock, or after the stream has stopped.
        void set_level(std::size_t ring_length);
    };

private:
    explicit AudioOutput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<audio_backend::OutputStream> stream_;
};

// The configuration a stream is built with: the first listed range with the asked channel count
// whose rates hold the asked rate; else the device's default configuration; else what was asked.
audio_backend::StreamConfig choose_output_config(audio_backend::OutputDevice& device, std::uint32_t sample_rate,
                                                 std::uint16_t channels);

// The render callback: fills `buffer` from the ring (platform audio thread; allocates nothing).
void render_output(AudioOutput::Shared& shared, std::span<float> buffer);

}  // namespace strandel
