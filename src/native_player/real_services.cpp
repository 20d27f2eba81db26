/*
 * Connects the player's interfaces to the real engine, EGL context and native view. An early open
 * settles the pixel format, frame shape and file description together; the shape then lets a
 * renderer be built before the view exists. The surface made from that work hands out the ready
 * renderer on the first request if it fits, and builds a new one otherwise. Failures of opening,
 * of the view and of renderer building travel back as values.
 */
#include "native_player/real_services.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/gl/egl_device.h"
#include "platform/view/native_view_surface.h"
#include "renderer/video_renderer.h"
#include "strandel/session.h"
#include "video/probe.h"
#include "video/text_parse.h"

namespace kelvoro {

namespace {

// Owns the engine session and forwards to it. The two callbacks are registered on the session's
// backend, the rest goes to the session itself.
class EngineSession : public PlayerEngineSession {
public:
    explicit EngineSession(strandel::Session session) : session_(std::move(session)) {}
    strandel::VoidResult play() override { return session_.play(); }
    strandel::VoidResult pause() override { return session_.pause(); }
    strandel::VoidResult seek(double seconds) override { return session_.seek(seconds); }
    strandel::VoidResult set_volume(float volume) override { return session_.set_volume(volume); }
    strandel::VoidResult set_muted(bool muted) override { return session_.set_muted(muted); }
    strandel::VoidResult release_decoder() override { return session_.release_decoder(); }
    void report_pictures_shown(bool reported) override { session_.report_pictures_shown(reported); }
    void picture_shown(double pts, std::chrono::steady_clock::time_point at) override {
        session_.picture_shown(pts, at);
    }
    void on_frame(FrameCallback callback) override { session_.backend().on_frame(std::move(callback)); }
    void on_status(StatusCallback callback) override { session_.backend().on_status(std::move(callback)); }

private:
    strandel::Session session_;
};

strandel::Result<std::unique_ptr<PlayerEngineSession>> open_engine(const std::string& path,
                                                                   strandel::PixelFormat format) {
    auto session = strandel::Session::open_impl(path, format, true);
    if (!session) return strandel::fail(std::move(session).error());
    return std::unique_ptr<PlayerEngineSession>(std::make_unique<EngineSession>(std::move(*session)));
}

// The format is chosen inside the open call, once the stream's properties are known. The callback
// leaves the shape and description in locals, which reach the caller only if the open succeeds.
strandel::Result<OpenedSession> open_engine_early(const std::string& path) {
    std::optional<RendererShape> shape;
    std::optional<VideoMetadata> metadata;
    auto choose = [&](const strandel::StreamFormat& stream) -> std::optional<strandel::PixelFormat> {
        metadata = metadata_of_stream(stream, path);
        // A side exactly at the limit is accepted; one pixel more on either side gives no format.
        if (stream.width > renderer::kMaxTextureDimension || stream.height > renderer::kMaxTextureDimension)
            return std::nullopt;  // the player refuses it before decoding any of it
        const strandel::PixelFormat format = choose_pixel_format(stream.pix_fmt);
        // A side reported as 0 becomes 1, which keeps the shape's rule that each side is at least
        // 1. Alpha is read from the source's pixel format, not from the delivered one.
        shape = RendererShape{format == strandel::PixelFormat::Nv12, pix_fmt_has_alpha(stream.pix_fmt),
                              std::max<std::uint32_t>(stream.width, 1), std::max<std::uint32_t>(stream.height, 1)};
        return format;
    };
    auto opened = strandel::Session::open_choosing(path, choose, true);
    if (!opened) return strandel::fail(std::move(opened).error());
    return OpenedSession{std::make_unique<EngineSession>(std::move(opened->session)), opened->format,
                         shape.value_or(RendererShape{}), std::move(metadata)};
}

// A player's context made ahead of its view, with a renderer built and readied for one shape
// of frames in the format of the view's drawables. Current on no thread once made.
struct ViewGpu : PreparedGpu {
    std::shared_ptr<gl::GlContext> device;
    // Declared after the context, so it is destroyed first and its GL resources go while this
    // object still holds the context.
    std::unique_ptr<renderer::VideoRenderer> renderer;
    RendererShape shape;
};

// Any thread. The context is made (and made current once) while the file is still being
// opened; the renderer once the stream's shape is known. A context that cannot be made is left
// to the view; without a shape, or a renderer that cannot be built, the player builds its
// renderer as it would have.
std::shared_ptr<PreparedGpu> prepare_view_gpu(const ShapeSource& shape_of_stream) {
    if (!gl::device_display()) return nullptr;
    auto device = gl::GlContext::create("kelvoro-native-player");
    if (!device) return nullptr;
    auto gpu = std::make_shared<ViewGpu>();
    // The result is ignored: the context is handed on to the view even if it could not be made
    // current here.
    gpu->device = std::move(*device);
    (void)gpu->device->make_current();
    // This call may wait for the file to open, so the context work is already done by now. Without
    // a shape the result carries the context alone.
    if (auto shape = shape_of_stream()) {
        gpu->shape = *shape;
        auto built = renderer::VideoRenderer::create(gpu->device, view::drawable_format(), shape->nv12, shape->width,
                                                     shape->height, shape->has_alpha);
        // A failed build is dropped silently, leaving the renderer null, which the surface later
        // reads as nothing prepared.
        if (built) {
            (*built)->prepare(*gpu->device);
            gpu->renderer = std::move(*built);
        }
    }
    // An EGL context can be current on only one thread at a time, so it must be let go here before
    // the player thread can make it current.
    gpu->device->release_current();
    return gpu;
}

// Holds its own copy of the view's drawable. The frame time must be set before the render call,
// because that call passes this copy on.
struct ViewDrawable : AcquiredDrawable {
    explicit ViewDrawable(gl::Drawable d) : drawable(d) {}
    void show_frame(double pts) override { drawable.pts = pts; }
    gl::Drawable drawable;
};

// Pairs a renderer with the context it draws with, and keeps the context alive for as long as the
// renderer exists.
class ViewRenderer : public PlayerRenderer {
public:
    ViewRenderer(std::shared_ptr<gl::GlContext> device, std::unique_ptr<renderer::VideoRenderer> renderer)
        : device_(std::move(device)), renderer_(std::move(renderer)) {}
    PixelSize size() const override { return {renderer_->width(), renderer_->height()}; }
    void upload(const strandel::FrameData& pixels, std::uint32_t width, std::uint32_t height,
                const strandel::DisplayShape& shape) override {
        // The display shape goes in ahead of the pixels and takes effect on screen with the next
        // parameter write.
        renderer_->set_shape(shape);
        renderer_->upload(*device_, pixels, width, height);
    }
    void write_params(PixelSize surface) override {
        renderer_->write_params(*device_, renderer::PixelSize{surface.width, surface.height});
    }
    void render(AcquiredDrawable& drawable, bool checkerboard, bool has_frame) override {
        // The cast is unchecked: the drawable must come from this file's surface, whose acquire
        // makes no other kind.
        renderer_->render(*device_, *device_, static_cast<ViewDrawable&>(drawable).drawable, checkerboard, has_frame);
    }
    void prepare() override { renderer_->prepare(*device_); }

private:
    std::shared_ptr<gl::GlContext> device_;
    std::unique_ptr<renderer::VideoRenderer> renderer_;
};

// Joins the native view to the GPU work prepared for it. The prepared part serves at most one
// renderer request; the view stays for the surface's whole life.
class ViewSurface : public PlayerSurface {
public:
    ViewSurface(std::shared_ptr<view::NativeViewSurface> surface, std::shared_ptr<ViewGpu> prepared)
        : surface_(std::move(surface)), prepared_(std::move(prepared)) {}

    ViewStatus clear_and_present() override {
        // A context is current per thread, so it is made current on the calling thread before
        // anything is drawn. If that fails, the error is returned and nothing is presented.
        if (auto current = surface_->device()->make_current(); !current) return current;
        return surface_->clear_and_present();
    }
    ViewStatus update_rect(const PlayerCanvasRect& rect) override { return surface_->update_rect(rect); }
    ViewStatus set_hidden(bool hidden) override { return surface_->set_hidden(hidden); }
    PixelSize physical_size() override {
        auto size = surface_->size();
        return {size.width, size.height};
    }
    common::Expected<std::unique_ptr<AcquiredDrawable>, std::string> acquire() override {
        // Done at each acquire, so the context is current on the player thread before the frame is
        // drawn into the drawable.
        if (auto current = surface_->device()->make_current(); !current) return common::unexpected(current.error());
        auto drawable = surface_->acquire();
        if (!drawable) return common::unexpected(drawable.error());
        return std::unique_ptr<AcquiredDrawable>(std::make_unique<ViewDrawable>(*drawable));
    }
    common::Expected<std::unique_ptr<PlayerRenderer>, std::string> make_renderer(bool nv12, bool has_alpha,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) override {
        auto device = surface_->device();
        // Work prepared for 1920 by 1080 without alpha serves exactly that request. Asking for
        // alpha or another size builds a renderer below, as does a second request for the same
        // shape.
        if (auto ready = take_prepared(RendererShape{nv12, has_alpha, width, height}))
            return std::unique_ptr<PlayerRenderer>(std::make_unique<ViewRenderer>(device, std::move(ready)));
        auto built = renderer::VideoRenderer::create(device, surface_->configuration().format, nv12, width, height,
                                                     has_alpha);
        if (!built) return common::unexpected(built.error());
        return std::unique_ptr<PlayerRenderer>(std::make_unique<ViewRenderer>(device, std::move(*built)));
    }

    PixelSize largest_frame() const override {
        return {renderer::kMaxTextureDimension, renderer::kMaxTextureDimension};
    }
    std::optional<PaintedFrame> take_painted() override {
        auto painted = surface_->take_painted();
        if (!painted) return std::nullopt;
        return PaintedFrame{painted->pts, painted->at};
    }

private:
    // The renderer prepared ahead, once, when it was built for this shape and the view's
    // drawables; none otherwise. Either way it is let go of.
    std::unique_ptr<renderer::VideoRenderer> take_prepared(const RendererShape& shape) {
        // Moved out before the checks, so a mismatch also releases the prepared work and it does
        // not linger beside the renderer that is built instead.
        auto prepared = std::move(prepared_);
        if (!prepared || !prepared->renderer || prepared->shape != shape) return nullptr;
        // The renderer was built for the expected drawable format, before the view had one. If the
        // view's format differs in being sRGB or not, the renderer does not suit it and is given
        // up.
        if (prepared->renderer->surface_is_srgb() != gl::is_srgb(surface_->configuration().format)) return nullptr;
        return std::move(prepared->renderer);
    }

    std::shared_ptr<view::NativeViewSurface> surface_;
    std::shared_ptr<ViewGpu> prepared_;
};

AppResult<std::shared_ptr<PlayerSurface>> obtain_view_surface(AppHandle&, const PlayerCanvasRect& rect,
                                                              std::shared_ptr<PreparedGpu> gpu) {
    // Gives null both when nothing was prepared and when the object is of another kind; the view
    // is then asked for without a context.
    auto prepared = std::dynamic_pointer_cast<ViewGpu>(std::move(gpu));
    // The view gets the prepared context, and the renderer built on it stays in the prepared
    // object until the first renderer request. If the view fails, both references held here are
    // released on return.
    auto surface = view::obtain_surface(rect, prepared ? prepared->device : nullptr);
    if (!surface) return fail(surface.error());
    return std::shared_ptr<PlayerSurface>(std::make_shared<ViewSurface>(std::move(*surface), std::move(prepared)));
}

}  // namespace

namespace {

// A number of seconds as the probe prints it ("%f") and as its report is read back.
std::optional<double> as_printed(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", seconds);
    return parse_decimal_f64(text);
}

// The probe's "num/den" rate as its report is read: none for a zero denominator or a rate
// that is not positive.
std::optional<double> positive_rate(std::pair<int, int> rate) {
    // Tested before the division, so a rate of 0/0 counts as unknown. 30000/1001 gives about
    // 29.97, while 0/1 and negative rates give none.
    if (rate.second == 0) return std::nullopt;
    const double value = static_cast<double>(rate.first) / static_cast<double>(rate.second);
    return value > 0 ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

std::optional<VideoMetadata> metadata_of_stream(const strandel::StreamFormat& stream, const std::string& path) {
    // Answers only when the player's stream is the first video stream and the container states a
    // positive duration. In other cases there is no description, and the caller cannot spare the
    // probe.
    if (!stream.first_video_stream || !stream.container_duration || *stream.container_duration <= 0.0)
        return std::nullopt;
    const auto duration = as_printed(*stream.container_duration);
    if (!duration) return std::nullopt;
    VideoMetadata m;
    m.codec_name = stream.codec_name.empty() ? "unknown" : stream.codec_name;
    m.container = stream.container.empty() ? "unknown" : stream.container;
    m.width = stream.width;
    m.height = stream.height;
    // The average rate is preferred. With an average of 0/0 and a base rate of 25/1 the result is
    // 25; when neither is usable it is 0.
    m.fps = positive_rate(stream.avg_frame_rate).value_or(positive_rate(stream.base_frame_rate).value_or(0.0));
    m.duration_secs = *duration;
    if (stream.size) {
        m.file_size_bytes = *stream.size;
    } else {
        std::error_code error;
        // This overload reports failure through the error code and does not throw, so a path that
        // cannot be measured gives a size of 0 and the description is still returned.
        const auto length = std::filesystem::file_size(path, error);
        m.file_size_bytes = error ? 0 : length;
    }
    m.pix_fmt = stream.pix_fmt.empty() ? "unknown" : stream.pix_fmt;
    // Reads the member set just above, so an empty format is judged under the name "unknown".
    m.has_alpha = pix_fmt_has_alpha(m.pix_fmt);
    return m;
}

// Wires in plain functions that hold no state, so one set of services can serve all players. GPU
// preparation relies on the early opener given here, which supplies the stream's shape.
PlayerServices real_player_services() {
    PlayerServices services;
    services.obtain_surface = obtain_view_surface;
    services.loop = LoopServices{open_engine, sleep_for_real, open_engine_early};
    services.prepare_gpu = prepare_view_gpu;
    return services;
}

// Delegates to the constructor that takes services, so the real player and one with fakes are set
// up the same way.
NativePlayerState::NativePlayerState() : NativePlayerState(real_player_services()) {}

}  // namespace kelvoro
