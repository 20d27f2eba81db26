// An audio library that exists only in memory, for tests: the test decides what the device
// offers (or that there is none) and runs the render callback by hand, so the output's
// arithmetic and the player's timing can be checked without a sound server.
// Threads: any; the control object serialises rendering, errors and release.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_output/audio_backend.h"

namespace strandel::audio_backend {

struct FakeDeviceSpec {
    bool present = true;
    std::optional<std::vector<ConfigRange>> ranges;  // none: listing the ranges fails
    std::optional<StreamConfig> default_config;      // none: the default configuration fails
    std::optional<std::string> build_error;          // set: building a stream fails with it
};

// The test's handle on one built stream.
class FakeStreamControl {
public:
    StreamConfig config() const { return config_; }
    bool running() const;
    bool released() const;
    int play_calls() const;

    // Runs the render callback once on a fresh buffer of `samples` values, as the audio thread
    // would, and gives the buffer; none while the stream is paused or after it was released.
    std::optional<std::vector<float>> render(std::size_t samples);

    // What the library does when the device goes away: pause the stream, call the error callback.
    void lose_device(std::string_view text);

private:
    friend class FakeStream;
    friend class FakeDevice;
    mutable std::mutex mutex_;
    StreamConfig config_;
    DataCallback data_;
    ErrorCallback error_;
    bool running_ = true;
    bool released_ = false;
    int play_calls_ = 0;
};

class FakeAudioHost final : public AudioHost {
public:
    explicit FakeAudioHost(FakeDeviceSpec spec) : spec_(std::move(spec)) {}
    std::unique_ptr<OutputDevice> default_output_device() override;

    // The stream built last; none before the first build.
    std::shared_ptr<FakeStreamControl> last_stream() const;
    // What the streams built from now on tell of their delay to the ear (0 at first).
    void set_stream_delay(double seconds) { stream_delay_ = seconds; }

private:
    friend class FakeDevice;
    FakeDeviceSpec spec_;
    mutable std::mutex mutex_;
    std::shared_ptr<FakeStreamControl> last_stream_;
    double stream_delay_ = 0.0;
};

}  // namespace strandel::audio_backend
