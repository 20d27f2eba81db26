#include "audio_output/sdl_backend.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace strandel::audio_backend {
namespace {

// SDL's initialisation, device opening and closing are not safe to run from several threads at
// once; sessions on different threads go through this lock.
std::mutex& sdl_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string sdl_error_text() {
    const char* text = SDL_GetError();
    return (text && *text) ? std::string(text) : std::string("unknown SDL error");
}

// SDL's audio subsystem, started at the first use that finds a usable driver and kept up for the
// rest of the process: starting and stopping it per session would reconnect to the sound server
// for every tab and leave a little of SDL's state behind each time. Under sdl_mutex.
bool audio_subsystem_up() {
    static bool up = false;
    if (up) return true;
    static std::once_flag hint_once;
    // Otherwise SDL installs SIGINT and SIGTERM handlers of its own and swallows them.
    std::call_once(hint_once, [] { SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); });
    up = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;  // a failure is tried again at the next use
    return up;
}

// Under sdl_mutex. SDL lists the devices of its driver; drivers that cannot list them (or the
// server's default device) answer the default-device query instead.
bool has_output_device() {
    if (SDL_GetNumAudioDevices(0) > 0) return true;
    SDL_AudioSpec spec{};
    char* name = nullptr;
    const bool answered = SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0;
    SDL_free(name);
    return answered;
}

// About 20 ms of frames, rounded up to a power of two as SDL prefers (1024 at 48 kHz).
Uint16 buffer_frames(std::uint32_t sample_rate) {
    std::uint32_t frames = 64;
    while (frames < sample_rate / 50 && frames < 8192) frames *= 2;
    return static_cast<Uint16>(frames);
}

constexpr const char* device_removed_text = "the audio device was removed";

// Buffers of the device between the render callback and the ear (see SdlStream::delay_seconds).
constexpr double kBuffersBeforeTheEar = 2.0;

// What SDL's audio thread and event watch reach through their user pointer.
struct StreamState {
    DataCallback data;
    ErrorCallback error;
    SDL_AudioDeviceID device = 0;
    std::atomic<bool> lost{false};
    // One buffer of the device, in seconds.
    double buffer_seconds = 0.0;
};

void SDLCALL render_trampoline(void* user, Uint8* bytes, int length) {
    auto* state = static_cast<StreamState*>(user);
    const std::size_t count = static_cast<std::size_t>(std::max(length, 0)) / sizeof(float);
    std::memset(bytes + count * sizeof(float), 0, static_cast<std::size_t>(length) - count * sizeof(float));
    std::span<float> buffer(reinterpret_cast<float*>(bytes), count);
    if (state->lost.load(std::memory_order_acquire)) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return;
    }
    state->data(buffer);
}

// SDL reports a lost device as an event, delivered to watches from the thread that noticed it,
// with no event pumping needed. The stream then counts as paused: SDL itself would go on calling
// the render callback of a dead device at real-time pace.
int SDLCALL removal_watch(void* user, SDL_Event* event) {
    auto* state = static_cast<StreamState*>(user);
    if (event->type == SDL_AUDIODEVICEREMOVED && !event->adevice.iscapture && event->adevice.which == state->device &&
        !state->lost.exchange(true, std::memory_order_acq_rel)) {
        state->error(device_removed_text);
    }
    return 1;
}

class SdlStream final : public OutputStream {
public:
    explicit SdlStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}

    ~SdlStream() override {
        {
            std::lock_guard lock(sdl_mutex());
            SDL_CloseAudioDevice(state_->device);  // joins SDL's audio thread
        }
        SDL_DelEventWatch(removal_watch, state_.get());  // waits for a watch call in progress
    }

    Done play() override {
        if (state_->lost.load(std::memory_order_acquire)) return common::unexpected(std::string(device_removed_text));
        std::lock_guard lock(sdl_mutex());
        SDL_PauseAudioDevice(state_->device, 0);
        return common::Unit{};
    }

    Done pause() override {
        std::lock_guard lock(sdl_mutex());
        SDL_PauseAudioDevice(state_->device, 1);
        return common::Unit{};
    }

    // What the callback's samples wait before they are heard: SDL's buffer and the sound
    // server's, about two of the device's buffers on PulseAudio (as measured at a null sink's
    // monitor by bench/run-av-offset). SDL tells no more than its buffer's size.
    double delay_seconds() const override { return kBuffersBeforeTheEar * state_->buffer_seconds; }

private:
    std::unique_ptr<StreamState> state_;
};

class SdlDevice final : public OutputDevice {
public:

    Outcome<std::vector<ConfigRange>> supported_output_configs() override {
        return common::unexpected(std::string("SDL does not list the configuration ranges of a device"));
    }

    Outcome<StreamConfig> default_output_config() override {
        std::lock_guard lock(sdl_mutex());
        SDL_AudioSpec spec{};
        char* name = nullptr;
        if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) return common::unexpected(sdl_error_text());
        SDL_free(name);
        return StreamConfig{static_cast<std::uint16_t>(spec.channels), static_cast<std::uint32_t>(spec.freq)};
    }

    Outcome<std::unique_ptr<OutputStream>> build_output_stream(StreamConfig config, DataCallback data,
                                                               ErrorCallback error) override {
        auto state = std::make_unique<StreamState>();
        state->data = std::move(data);
        state->error = std::move(error);

        SDL_AudioSpec wanted{};
        wanted.freq = static_cast<int>(config.sample_rate);
        wanted.format = AUDIO_F32SYS;
        wanted.channels = static_cast<Uint8>(std::min<std::uint16_t>(config.channels, 255));
        wanted.samples = buffer_frames(config.sample_rate);
        wanted.callback = render_trampoline;
        wanted.userdata = state.get();
        state->buffer_seconds = static_cast<double>(wanted.samples) / std::max<double>(wanted.freq, 1.0);
        {
            std::lock_guard lock(sdl_mutex());
            // No allowed changes: SDL converts to the device's format itself when it differs.
            state->device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
            if (state->device == 0) return common::unexpected(sdl_error_text());
            SDL_AddEventWatch(removal_watch, state.get());
            // SDL opens a device paused; a built stream runs.
            SDL_PauseAudioDevice(state->device, 0);
        }
        return std::unique_ptr<OutputStream>(std::make_unique<SdlStream>(std::move(state)));
    }
};

class SdlHost final : public AudioHost {
public:
    std::unique_ptr<OutputDevice> default_output_device() override {
        std::lock_guard lock(sdl_mutex());
        if (!audio_subsystem_up() || !has_output_device()) return nullptr;
        return std::make_unique<SdlDevice>();
    }
};

}  // namespace

std::shared_ptr<AudioHost> sdl_host() {
    return std::make_shared<SdlHost>();
}

}  // namespace strandel::audio_backend
