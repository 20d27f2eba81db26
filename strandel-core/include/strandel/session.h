// The engine's entry point. A Session opens one media file and owns one engine thread that
// decodes its picture and sound, paces frames against the session clock and hands every
// presented VideoFrame and a periodic SessionStatus to the callbacks its owner installs.
// Threads: every operation and installer may be called from any thread; commands only enqueue.
// Callbacks run on the session thread, under their slot's lock. Dropping the Session stops and
// joins the engine thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "strandel/error.h"
#include "strandel/frame.h"
#include "strandel/status.h"

namespace strandel {

struct ResourceCounters;

// What the owner sends to the session thread, in this tag order.
namespace command {
struct Play {};
struct Pause {};
struct Seek {
    double seconds = 0.0;
};
struct SetVolume {
    float volume = 1.0f;
};
struct SetMuted {
    bool muted = false;
};
struct SetLooping {
    bool looping = false;
};
struct Stop {};
// While paused: let go of the decoder and the frames decoded ahead (see Session::release_decoder).
struct ReleaseDecoder {};
}  // namespace command

using Command = std::variant<command::Play, command::Pause, command::Seek, command::SetVolume, command::SetMuted,
                             command::SetLooping, command::Stop, command::ReleaseDecoder>;

// Callbacks: an empty function means none. Each receives a reference valid only during the call.
// The frame callback may take the frame's pixels instead of copying them: the engine reuses the
// buffers it finds in their place afterwards (pixels handed back from an earlier frame, or
// empty ones) for a later frame.
using FrameCallback = std::function<void(VideoFrame&)>;
using StatusCallback = std::function<void(const SessionStatus&)>;
using ErrorCallback = std::function<void(const StrandelError&)>;

// The backend behind a Session.
class PlaybackBackend {
public:
    virtual ~PlaybackBackend() = default;

    virtual VoidResult play() = 0;
    virtual VoidResult pause() = 0;
    virtual VoidResult seek(double seconds) = 0;
    virtual VoidResult set_volume(float volume) = 0;
    virtual VoidResult set_muted(bool muted) = 0;
    virtual VoidResult set_looping(bool looping) = 0;
    // A backend that keeps nothing worth releasing ignores it.
    virtual VoidResult release_decoder() { return ok(); }

    // Whether the frames' consumer tells (with picture_shown) when each presented frame reaches
    // the screen. While it does, a start holds the sound and the clock until the picture of the
    // frame presented at the start is shown, and frames are presented ahead of the clock by the
    // time they take to reach the screen beyond the sound's own delay. Off at open. A backend
    // that paces nothing ignores both.
    virtual void report_pictures_shown(bool reported) { (void)reported; }
    // The frame presented with `pts` was shown on the screen at `shown_at` (steady clock).
    virtual void picture_shown(double pts, std::chrono::steady_clock::time_point shown_at) {
        (void)pts;
        (void)shown_at;
    }

    // Replace the installed callback (releasing the old one); an empty function installs none.
    virtual void on_frame(FrameCallback callback) = 0;
    virtual void on_status(StatusCallback callback) = 0;
    // Also delivers, at once, an error that occurred while no error callback was installed.
    virtual void on_error(ErrorCallback callback) = 0;

    // The backend's shared counters, or none for a backend that keeps none.
    virtual std::shared_ptr<ResourceCounters> resource_counters() = 0;
};

// The video stream as the file describes it: FFmpeg's name of its pixel format ("" when it has
// none) and its size in pixels; and what a prober reports besides, for the file's first video
// stream when that is the one played (`first_video_stream`): the codec's and the container's
// short names ("" when unknown), the average frame rate and the base one as fractions ({0, 1}
// when unknown), the durations of the container and of the stream in seconds and the input's
// size in bytes (none when unknown).
struct StreamFormat {
    std::string pix_fmt;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool first_video_stream = false;
    std::string codec_name;
    std::string container;
    std::pair<int, int> avg_frame_rate{0, 1};
    std::pair<int, int> base_frame_rate{0, 1};
    std::optional<double> container_duration;
    std::optional<double> stream_duration;
    std::optional<std::uint64_t> size;
};

// Chooses the pixel format frames are delivered in, or refuses the stream (none).
using FormatChooser = std::function<std::optional<PixelFormat>(const StreamFormat&)>;

class Session;
struct ChosenSession;

class Session {
public:
    // Opens `path` (a probe decode that fails the open when the file is unusable), then starts
    // the session thread, paused at 0. `timeline` chooses how a session with sound is paced.
    static Result<Session> open_impl(const std::string& path, PixelFormat format, bool timeline);

    // Opens like open_impl, with the pixel format chosen from the probed stream; a refused
    // stream fails the open (Open error) before any thread starts.
    static Result<ChosenSession> open_choosing(const std::string& path, const FormatChooser& choose, bool timeline);

    // Wraps a backend, counting one more live session.
    static Session from_backend(std::unique_ptr<PlaybackBackend> backend);

    Session(Session&& other) noexcept = default;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Counts one fewer live session, then stops and joins the session thread.
    ~Session();

    VoidResult play() { return backend_->play(); }
    VoidResult pause() { return backend_->pause(); }
    // A target below 0 seeks to 0; one that is not a finite number is refused (Decode error).
    VoidResult seek(double seconds);
    // Clamped to 0..1; not-a-number is refused (Decode error) and the volume stays as it was.
    VoidResult set_volume(float volume);
    VoidResult set_muted(bool muted) { return backend_->set_muted(muted); }
    // While paused, frees the decoder (its threads and frame buffers) and the frames decoded
    // ahead, for a session that is not shown for a while. Nothing observable changes: the next
    // Play opens the file again (the file it opened, whatever has become of its name since),
    // and playback goes on from the frame after the last one presented, every frame once and in
    // order. A Seek meanwhile opens nothing; that Play starts at its target. Ignored while
    // playing.
    VoidResult release_decoder() { return backend_->release_decoder(); }
    // See PlaybackBackend::report_pictures_shown and picture_shown.
    void report_pictures_shown(bool reported) { backend_->report_pictures_shown(reported); }
    void picture_shown(double pts, std::chrono::steady_clock::time_point shown_at) {
        backend_->picture_shown(pts, shown_at);
    }

    // Callbacks and looping are set on the backend directly.
    PlaybackBackend& backend() { return *backend_; }
    const std::shared_ptr<ResourceCounters>& counters() const { return counters_; }

private:
    Session(std::unique_ptr<PlaybackBackend> backend, std::shared_ptr<ResourceCounters> counters);
    void release();

    std::unique_ptr<PlaybackBackend> backend_;
    std::shared_ptr<ResourceCounters> counters_;
};

// A session with the pixel format it was opened in.
struct ChosenSession {
    Session session;
    PixelFormat format = PixelFormat::Rgba;
};

}  // namespace strandel
