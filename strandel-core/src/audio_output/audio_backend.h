// The few operations the audio output needs from a platform audio library: the default output
// device, its configuration ranges and default configuration, and a running 32-bit float
// stream with a render callback and an error callback. The real backend is SDL2
// (sdl_backend.h); tests use an in-memory one (tests/doubles/fake_audio_backend.h).
// Threads: hosts, devices and streams are used from one thread at a time (the session thread);
// the data callback runs on the platform audio thread, the error callback on whatever thread the
// library reports from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace strandel::audio_backend {

// What went wrong, in the library's own words.
template <class T>
using Outcome = common::Expected<T, std::string>;
using Done = common::Status<std::string>;

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    bool operator==(const StreamConfig&) const = default;
};

struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
};

// Fills an interleaved buffer of samples; runs on the real-time audio thread.
using DataCallback = std::function<void(std::span<float> buffer)>;
// Receives a stream error's text.
using ErrorCallback = std::function<void(std::string_view text)>;

// A built output stream. Releasing it stops it: no callback runs once the destructor returns.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual Done play() = 0;
    virtual Done pause() = 0;
    // How long a sample the render callback takes waits in the library and the sound server
    // before it is heard, as far as the stream knows; 0 when it knows nothing.
    virtual double delay_seconds() const { return 0.0; }
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // The ranges the device supports, in the library's order; may fail.
    virtual Outcome<std::vector<ConfigRange>> supported_output_configs() = 0;
    // The device's own preferred configuration; may fail.
    virtual Outcome<StreamConfig> default_output_config() = 0;
    // Builds a stream of f32 samples at the platform's default buffer size. A built stream is
    // already running. When the device goes away, the stream pauses itself and reports an error.
    virtual Outcome<std::unique_ptr<OutputStream>> build_output_stream(StreamConfig config, DataCallback data,
                                                                       ErrorCallback error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // None when the platform has no output device.
    virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

}  // namespace strandel::audio_backend
