#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "audio_decoder.h"
#include "session_setup.h"

namespace strandel {

namespace {

constexpr std::string_view no_decoder_context =
    "the session thread could not start its decoder, so no frame will ever be delivered for this session";

VoidResult stopped() {
    return fail(StrandelError::decode("session thread has stopped"));
}

// The FFmpeg playback backend: the command sender, the slots shared with the session thread and
// that thread's join handle.
class FfmpegBackend final : public PlaybackBackend {
public:
    FfmpegBackend(CommandSender commands, std::shared_ptr<SessionShared> shared, std::thread session_thread)
        : commands_(std::move(commands)), shared_(std::move(shared)), session_thread_(std::move(session_thread)) {}

    ~FfmpegBackend() override {
        (void)commands_.send(command::Stop{});
        if (!session_thread_.joinable()) return;
        if (session_thread_.get_id() == std::this_thread::get_id())
            session_thread_.detach();  // released from one of its own callbacks
        else
            session_thread_.join();
    }

    VoidResult play() override { return send(command::Play{}); }
    VoidResult pause() override { return send(command::Pause{}); }
    VoidResult seek(double seconds) override { return send(command::Seek{seconds}); }
    VoidResult set_volume(float volume) override { return send(command::SetVolume{volume}); }
    VoidResult set_muted(bool muted) override { return send(command::SetMuted{muted}); }
    VoidResult set_looping(bool looping) override { return send(command::SetLooping{looping}); }
    VoidResult release_decoder() override { return send(command::ReleaseDecoder{}); }
    void report_pictures_shown(bool reported) override { shared_->shown.set_reported(reported); }
    void picture_shown(double pts, std::chrono::steady_clock::time_point shown_at) override {
        shared_->shown.report(pts, shown_at);
    }

    void on_frame(FrameCallback callback) override { shared_->frame_slot.install(std::move(callback)); }
    void on_status(StatusCallback callback) override { shared_->status_slot.install(std::move(callback)); }
    void on_error(ErrorCallback callback) override { shared_->errors.install(std::move(callback)); }

    std::shared_ptr<ResourceCounters> resource_counters() override { return shared_->counters; }

private:
    VoidResult send(Command command) { return commands_.send(command) ? ok() : stopped(); }

    CommandSender commands_;
    std::shared_ptr<SessionShared> shared_;
    std::thread session_thread_;
};

struct ThreadInputs {
    SessionSetup setup;
    double duration = 0.0;
    CommandReceiver commands;
    std::shared_ptr<SessionShared> shared;
    // The decoder opened to read the stream's format: the one the session plays.
    std::optional<FfmpegDecoder> decoder;
    // The file that decoder reads; the sound is read from it too. None for a scripted source.
    std::shared_ptr<const ffmpeg::InputFile> file;
};

// A playing session decodes on as many threads as real time needs, not one per core.
constexpr auto playback_threads = ffmpeg::DecoderThreads::Playback;

Result<std::unique_ptr<VideoSource>> make_frame_source(ThreadInputs& inputs) {
    if (inputs.setup.make_source) return inputs.setup.make_source(inputs.shared);
    const PixelFormat format = inputs.setup.format;
    if (!inputs.decoder) {
        auto decoder = FfmpegDecoder::open_inner(inputs.setup.path, format, playback_threads);
        if (!decoder) return fail(std::move(decoder).error());
        inputs.decoder.emplace(std::move(*decoder));
    }
    // A released decoder is opened again over the file it read, not over its name: the tab
    // goes on with the file it opened even once that name is deleted or given to another file.
    inputs.file = inputs.decoder->file();
    auto reopen = [file = inputs.file, format] {
        return FfmpegDecoder::open_file(file, format, playback_threads);
    };
    return std::unique_ptr<VideoSource>(std::make_unique<CpuSource>(inputs.shared, std::move(*inputs.decoder), reopen));
}

// Opens the audio track and the output; none when the session plays without sound.
std::unique_ptr<SyncedAudioPlayer> open_sound(const ThreadInputs& inputs) {
    trace_startup("opening the audio track");
    auto track = inputs.file ? AudioDecoder::open(inputs.file) : AudioDecoder::open(inputs.setup.path);
    trace_startup(std::string("audio track: ") + (!track ? "unreadable" : (*track ? "present" : "none")));
    if (!track) {
        write_diagnostic("audio track unreadable, playing without sound: " + track.error().text);
        return nullptr;
    }
    if (!*track) return nullptr;
    trace_startup("opening the audio output device");
    auto player = SyncedAudioPlayer::new_with_stats(std::move(**track), inputs.shared->counters);
    trace_startup(std::string("audio output device: ") + (player ? "open" : "unavailable"));
    if (!player) {
        write_diagnostic("audio output unavailable, playing without sound: " + player.error().text);
        return nullptr;
    }
    return std::move(*player);
}

// Opens the sound on a thread of its own while the source takes its first step (for a
// frame-threaded decoder the longest wait before the first frame), and waits for both. Without
// a thread for it, the sound is opened first and the source primes after.
std::unique_ptr<SyncedAudioPlayer> open_sound_while_priming(const ThreadInputs& inputs, VideoSource& source) {
    std::unique_ptr<SyncedAudioPlayer> sound;
    std::thread opener;
    try {
        opener = std::thread([&inputs, &sound]() noexcept {
            try {
                sound = open_sound(inputs);
            } catch (const std::exception& failure) {
                write_diagnostic(std::string("opening the sound failed, playing without sound: ") + failure.what());
            } catch (...) {
                write_diagnostic("opening the sound failed, playing without sound");
            }
        });
    } catch (const std::system_error&) {
        sound = open_sound(inputs);
    }
    {
        struct JoinOnExit {
            std::thread& thread;
            ~JoinOnExit() {
                if (thread.joinable()) thread.join();
            }
        } join_on_exit{opener};
        source.prime();
    }  // the opener has ended here, whichever way priming ended
    return sound;
}

void run_session_thread(ThreadInputs inputs) {
    trace_startup("session thread started");
    auto source = make_frame_source(inputs);
    if (!source) {
        inputs.shared->errors.report_and_deliver(no_decoder_context, std::move(source).error());
        return;  // releases the receiver, so every later command fails
    }
    trace_startup("decoder built");
    auto sound = inputs.setup.with_sound ? open_sound_while_priming(inputs, **source) : nullptr;
    trace_startup("entering the session loop");
    SessionLoop loop({std::move(*source), std::move(sound), inputs.setup.timeline, inputs.duration,
                      std::move(inputs.commands), inputs.shared, inputs.setup.time});
    loop.run();
}

// The session thread's body: everything is caught, since an exception leaving a thread ends the
// process.
void session_thread_body(ThreadInputs inputs) noexcept {
    try {
        run_session_thread(std::move(inputs));
    } catch (const std::exception& failure) {
        write_diagnostic(std::string("the session thread failed: ") + failure.what());
    } catch (...) {
        write_diagnostic("the session thread failed with an unknown exception");
    }
}

}  // namespace

double session_duration(std::int64_t container_duration_micros) {
    if (container_duration_micros == AV_NOPTS_VALUE || container_duration_micros < 0) return 0.0;
    return static_cast<double>(container_duration_micros) / 1'000'000.0;
}

Result<ChosenSession> open_chosen_session(SessionSetup setup) {
    // The file is opened once: the decoder that tells the stream's format and duration goes on
    // to the session thread and decodes there.
    auto decoder = FfmpegDecoder::open_inner(setup.path, setup.format, playback_threads);
    if (!decoder) return fail(std::move(decoder).error());
    const double duration = session_duration(decoder->container_duration());
    if (setup.choose_format) {
        const std::optional<PixelFormat> chosen = setup.choose_format(decoder->stream_format());
        if (!chosen) return fail(StrandelError::open("the video stream was refused by its player"));
        setup.format = *chosen;
        decoder->set_format(*chosen);
    }
    auto channel = make_command_channel();
    auto shared = std::make_shared<SessionShared>();
    trace_startup("spawning the session thread for " + setup.path);
    const PixelFormat format = setup.format;
    std::thread thread;
    try {
        thread = std::thread(session_thread_body, ThreadInputs{std::move(setup), duration, std::move(channel.receiver),
                                                               shared, std::move(*decoder), nullptr});
    } catch (const std::exception& failure) {
        return fail(StrandelError::open(std::string("could not start the session thread: ") + failure.what()));
    }
    return ChosenSession{
        Session::from_backend(std::make_unique<FfmpegBackend>(std::move(channel.sender), shared, std::move(thread))),
        format};
}

Result<Session> open_session(SessionSetup setup) {
    auto opened = open_chosen_session(std::move(setup));
    if (!opened) return fail(std::move(opened).error());
    return std::move(opened->session);
}

// --- Session ---

Result<Session> Session::open_impl(const std::string& path, PixelFormat format, bool timeline) {
    SessionSetup setup;
    setup.path = path;
    setup.format = format;
    setup.timeline = timeline;
    return open_session(std::move(setup));
}

Result<ChosenSession> Session::open_choosing(const std::string& path, const FormatChooser& choose, bool timeline) {
    SessionSetup setup;
    setup.path = path;
    setup.timeline = timeline;
    setup.choose_format = choose;
    return open_chosen_session(std::move(setup));
}

Session Session::from_backend(std::unique_ptr<PlaybackBackend> backend) {
    auto counters = backend->resource_counters();
    if (!counters) counters = std::make_shared<ResourceCounters>();
    process_counters().live_sessions.fetch_add(1);
    return Session(std::move(backend), std::move(counters));
}

VoidResult Session::seek(double seconds) {
    if (!std::isfinite(seconds)) return fail(StrandelError::decode("the seek target is not a finite number"));
    return backend_->seek(seconds > 0.0 ? seconds : 0.0);
}

VoidResult Session::set_volume(float volume) {
    if (std::isnan(volume)) return fail(StrandelError::decode("the volume is not a number"));
    return backend_->set_volume(std::clamp(volume, 0.0f, 1.0f));
}

Session::Session(std::unique_ptr<PlaybackBackend> backend, std::shared_ptr<ResourceCounters> counters)
    : backend_(std::move(backend)), counters_(std::move(counters)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        release();
        backend_ = std::move(other.backend_);
        counters_ = std::move(other.counters_);
    }
    return *this;
}

Session::~Session() {
    release();
}

void Session::release() {
    if (!backend_) return;  // moved from
    decrement_gauge(process_counters().live_sessions);
    backend_.reset();
    counters_.reset();
}

}  // namespace strandel
