// The narrow interfaces through which a player thread reaches the playback engine, its native
// view and the GPU renderer. The real implementations wrap the engine's `Session`, the view's
// `NativeViewSurface` and the `VideoRenderer`; tests put fakes behind them for cases the real
// ones cannot show. All of them are used by the one player thread that owns them, except
// where a comment says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.h"
#include "platform/view/player_canvas_rect.h"
#include "video/probe.h"
#include "strandel/error.h"
#include "strandel/frame.h"
#include "strandel/status.h"

namespace kelvoro {

struct PixelSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    bool operator==(const PixelSize&) const = default;
};

using ViewStatus = common::Status<std::string>;

// One open media file. Releasing it stops and joins the engine thread; the callbacks run on
// that thread.
class PlayerEngineSession {
public:
    // May take the frame's pixels, as strandel::FrameCallback allows.
    using FrameCallback = std::function<void(strandel::VideoFrame&)>;
    using StatusCallback = std::function<void(const strandel::SessionStatus&)>;

    virtual ~PlayerEngineSession() = default;
    virtual strandel::VoidResult play() = 0;
    virtual strandel::VoidResult pause() = 0;
    virtual strandel::VoidResult seek(double seconds) = 0;
    virtual strandel::VoidResult set_volume(float volume) = 0;
    virtual strandel::VoidResult set_muted(bool muted) = 0;
    // While paused: the engine may free its decoder until the next play or seek.
    virtual strandel::VoidResult release_decoder() { return strandel::ok(); }
    // Whether the player tells the engine when each frame's picture is shown (it does while it
    // draws); the engine then starts the sound with the picture (strandel::PlaybackBackend).
    virtual void report_pictures_shown(bool reported) { (void)reported; }
    virtual void picture_shown(double pts, std::chrono::steady_clock::time_point at) {
        (void)pts;
        (void)at;
    }
    virtual void on_frame(FrameCallback callback) = 0;
    virtual void on_status(StatusCallback callback) = 0;
};

// Opens `path` with the timeline clock, delivering frames in `format`.
using EngineOpener = std::function<strandel::Result<std::unique_ptr<PlayerEngineSession>>(
    const std::string& path, strandel::PixelFormat format)>;

// The frames a renderer is built for: their form and size (each side at least 1).
struct RendererShape {
    bool nv12 = false;
    bool has_alpha = false;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    bool operator==(const RendererShape&) const = default;
};

// A session with the pixel format it delivers, and the renderer its stream needs as the file
// describes it.
struct OpenedSession {
    std::unique_ptr<PlayerEngineSession> session;
    strandel::PixelFormat format = strandel::PixelFormat::Rgba;
    RendererShape shape;
    // What a probe of the file would answer, when the opened stream tells it exactly.
    std::optional<VideoMetadata> metadata;
};

// Opens `path` with the timeline clock in the pixel format the player chooses for the stream as
// the file describes it; media larger than the player draws is refused. Any thread.
using EarlyOpener = std::function<strandel::Result<OpenedSession>(const std::string& path)>;

// GPU work done for a player before its view exists (its context, with a renderer built and
// readied for one `RendererShape`), so that it overlaps the probe. Opaque to the player: the
// view created with it takes it over. Made and released on any thread.
class PreparedGpu {
public:
    virtual ~PreparedGpu() = default;
};

// Waits for the shape of the stream being opened; none when there is none to prepare for.
using ShapeSource = std::function<std::optional<RendererShape>()>;

// Prepares the GPU for frames of the stream's shape: does what needs no shape first, then asks
// `shape_of_stream` (once). None when it cannot (the view then does the work itself).
using GpuPreparer = std::function<std::shared_ptr<PreparedGpu>(const ShapeSource& shape_of_stream)>;

// A drawable taken from the view, to be drawn into and presented by the renderer.
class AcquiredDrawable {
public:
    virtual ~AcquiredDrawable() = default;
    // The time of the video frame drawn into it, carried with its picture to the screen.
    virtual void show_frame(double pts) { (void)pts; }
};

// A video frame's picture the view has shown: the frame's time and when it was painted.
struct PaintedFrame {
    double pts = 0.0;
    std::chrono::steady_clock::time_point at;
};

// The GPU resources of one player, sized for one frame size.
class PlayerRenderer {
public:
    virtual ~PlayerRenderer() = default;
    virtual PixelSize size() const = 0;
    // Writes a frame of the renderer's form, shown as `shape` says from the next parameters on;
    // a plane too short for the size is skipped.
    virtual void upload(const strandel::FrameData& pixels, std::uint32_t width, std::uint32_t height,
                        const strandel::DisplayShape& shape) = 0;
    // Writes the drawing parameters for the view's physical size.
    virtual void write_params(PixelSize surface) = 0;
    // Draws into the drawable (checkerboard and video as asked), submits and presents it.
    virtual void render(AcquiredDrawable& drawable, bool checkerboard, bool has_frame) = 0;
    // Readies what the first draw of a frame needs, drawing nothing visible (optional).
    virtual void prepare() {}
};

// One player's native view and its GPU surface. Releasing the last reference removes the view.
class PlayerSurface {
public:
    virtual ~PlayerSurface() = default;
    // One opaque black frame.
    virtual ViewStatus clear_and_present() = 0;
    // Moves, resizes, shows or hides the view for the rectangle (main-thread work, bounded wait).
    virtual ViewStatus update_rect(const PlayerCanvasRect& rect) = 0;
    virtual ViewStatus set_hidden(bool hidden) = 0;
    // The view's size in physical pixels as last computed.
    virtual PixelSize physical_size() = 0;
    virtual common::Expected<std::unique_ptr<AcquiredDrawable>, std::string> acquire() = 0;
    // A renderer for frames of one size and form; `has_alpha` says whether the source has alpha.
    virtual common::Expected<std::unique_ptr<PlayerRenderer>, std::string> make_renderer(bool nv12, bool has_alpha,
                                                                                    std::uint32_t width,
                                                                                    std::uint32_t height) = 0;
    // The largest frame the renderer draws; larger media is refused.
    virtual PixelSize largest_frame() const = 0;
    // The video frame whose picture was painted last, once; none when none was since the last
    // call (or the view does not tell).
    virtual std::optional<PaintedFrame> take_painted() { return std::nullopt; }
};

}  // namespace kelvoro
