// One player's native video view and the GPU objects that draw into it: a drawing area in the
// main window's video layer (under the transparent web view, newest above older ones), its
// drawables and the player's GL context (device and queue in one). Created on the main thread;
// afterwards used by the player thread alone, which moves, hides and removes the view through
// bounded main-thread work and acquires, draws and presents the drawables itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "common/expected.h"
#include "core/app_error.h"
#include "platform/gl/drawable_chain.h"
#include "platform/gl/gl_context.h"
#include "platform/view/player_canvas_rect.h"
#include "platform/view/view_geometry.h"

namespace kelvoro::view {

class NativeViewSurface {
public:
    // Main thread only; the first failure ends creation with its text. The view draws with
    // `device` when one is given (made on any thread, current on none), else with a new context.
    static common::Expected<std::unique_ptr<NativeViewSurface>, std::string> create(
        const PlayerCanvasRect& rect, std::shared_ptr<gl::GlContext> device = nullptr);
    // Removes the view on the main thread (waiting at most 5 seconds), then releases the GPU objects.
    ~NativeViewSurface();
    NativeViewSurface(const NativeViewSurface&) = delete;
    NativeViewSurface& operator=(const NativeViewSurface&) = delete;

    // Moves and resizes the view, or hides it for an unusable rectangle; reconfigures the
    // drawables when the pixel size changed.
    common::Status<std::string> update_rect(const PlayerCanvasRect& rect);
    // Hiding also lets go of the read-back pictures the view does not hold. Player thread.
    common::Status<std::string> set_hidden(bool hidden);
    // The next drawable, or "acquiring the swap chain failed: ..." (try again later).
    common::Expected<gl::Drawable, std::string> acquire();
    // One opaque black frame.
    common::Status<std::string> clear_and_present();

    // The one GL context serves as both.
    std::shared_ptr<gl::GlContext> device() const { return device_; }
    std::shared_ptr<gl::GlContext> queue() const { return device_; }
    // The video frame painted last, once (none when none came since the last call). Any thread.
    std::optional<gl::ShownPicture> take_painted() { return surface_->queue()->take_painted(); }
    // The configuration last applied (under its lock).
    gl::SurfaceConfiguration configuration() const;
    // The view's size in physical pixels as last computed (under its lock).
    PhysicalSize size() const;

    // For tests and diagnostics: the pictures waiting to be shown and the one shown.
    const std::shared_ptr<gl::PresentQueue>& present_queue() const { return surface_->queue(); }

private:
    NativeViewSurface(GtkWidget* view, std::unique_ptr<gl::DrawableChain> surface, std::shared_ptr<gl::GlContext> device)
        : view_(view), surface_(std::move(surface)), device_(std::move(device)) {}

    GtkWidget* view_;  // one reference of ours, handed to the main thread on drop
    std::unique_ptr<gl::DrawableChain> surface_;
    std::shared_ptr<gl::GlContext> device_;
    mutable std::mutex config_mutex_;
    gl::SurfaceConfiguration config_;
    mutable std::mutex size_mutex_;
    PhysicalSize size_;
};

// The format of the drawables a new view draws into (the first sRGB one its surface offers).
gl::TextureFormat drawable_format();

// Creates the view for the first rectangle (drawn with `device` when one is given); a failure
// becomes an "internal" error with the failure's text as detail. Main thread only.
AppResult<std::shared_ptr<NativeViewSurface>> obtain_surface(const PlayerCanvasRect& rect,
                                                             std::shared_ptr<gl::GlContext> device = nullptr);

}  // namespace kelvoro::view
