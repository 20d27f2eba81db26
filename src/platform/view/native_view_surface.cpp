#include "platform/view/native_view_surface.h"

#include <cmath>
#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/gl/egl_device.h"
#include "platform/view/paint_diagnostics.h"
#include "platform/view/run_on_main.h"
#include "platform/view/view_tree.h"

namespace kelvoro::view {
namespace {

// One reference on a widget, released where the holder is destroyed (closures that run on the
// main thread are destroyed there).
class WidgetRef {
public:
    static WidgetRef adopt(GtkWidget* widget) {
        WidgetRef ref;
        ref.widget_ = widget;
        return ref;
    }
    explicit WidgetRef(GtkWidget* widget) : widget_(widget) { g_object_ref(widget_); }
    WidgetRef(const WidgetRef& other) : widget_(other.widget_) {
        if (widget_ != nullptr) g_object_ref(widget_);
    }
    WidgetRef(WidgetRef&& other) noexcept : widget_(std::exchange(other.widget_, nullptr)) {}
    WidgetRef& operator=(const WidgetRef&) = delete;
    WidgetRef& operator=(WidgetRef&&) = delete;
    ~WidgetRef() {
        if (widget_ != nullptr) g_object_unref(widget_);
    }
    GtkWidget* get() const { return widget_; }

private:
    WidgetRef() = default;
    GtkWidget* widget_ = nullptr;
};

struct WindowParts {
    GtkWindow* window = nullptr;
    GtkWidget* layer = nullptr;  // where the video views live
};

common::Expected<WindowParts, std::string> main_window_parts() {
    GtkWindow* window = find_main_window();
    if (window == nullptr) return common::unexpected(std::string("main window not found."));
    GtkWidget* layer = find_named(GTK_WIDGET(window), kVideoLayerName);
    if (layer == nullptr) return common::unexpected(std::string("could not get the contentView."));
    return WindowParts{window, layer};
}

// The frame of `rect` in the layer, measured from the web view's top-left corner (the window
// when it holds no web view).
ViewFrame frame_in(const WindowParts& parts, const PlayerCanvasRect& rect) {
    GtkWidget* reference = find_webview(GTK_WIDGET(parts.window), 0);
    if (reference == nullptr) reference = GTK_WIDGET(parts.window);
    int x = 0;
    int y = 0;
    if (!gtk_widget_translate_coordinates(reference, parts.layer, 0, 0, &x, &y)) x = y = 0;
    return frame_for(x, y, rect);
}

PhysicalSize size_in(const WindowParts& parts, const ViewFrame& frame) {
    return physical_size(frame, effective_scale(gtk_widget_get_scale_factor(GTK_WIDGET(parts.window))));
}

int logical(double v) { return static_cast<int>(std::lround(v)); }

void apply_frame(GtkWidget* view, const ViewFrame& frame) {
    GtkWidget* parent = gtk_widget_get_parent(view);
    if (parent != nullptr && GTK_IS_FIXED(parent)) gtk_fixed_move(GTK_FIXED(parent), view, logical(frame.x), logical(frame.y));
    gtk_widget_set_size_request(view, std::max(logical(frame.width), 1), std::max(logical(frame.height), 1));
}

// Queues a redraw of the web view above the view: the web view paints into a window of its own,
// which a redraw of the layer below leaves untouched (and a redraw of only part of it was seen
// to leave the page's pixels over the video unpainted).
void repaint_page_over(GtkWidget* view) {
    GtkWidget* top = gtk_widget_get_toplevel(view);
    if (!gtk_widget_is_toplevel(top)) return;
    if (GtkWidget* page = find_webview(top, 0)) gtk_widget_queue_draw(page);
}

void repaint(GtkWidget* view) {
    gtk_widget_queue_draw(view);
    repaint_page_over(view);
}

void view_allocated(GtkWidget* view, GdkRectangle*, gpointer) { repaint_page_over(view); }

bool debug_paints() { return std::getenv("KELVORO_PLAYER_DEBUG") != nullptr; }

// What the view's draw handler holds: the pictures and, with KELVORO_PLAYER_DEBUG, their figures.
struct ViewPainter {
    GtkWidget* view = nullptr;  // not a reference: the painter goes with the view's draw handler
    std::shared_ptr<gl::PresentQueue> queue;
    std::unique_ptr<PaintDiagnostics> diagnostics;
    guint catch_up = 0;  // the pending catch-up paint, if any
};

// A paint that leaves a picture waiting came late: the window paints at most once per refresh,
// as often as a video of the display's rate presents, so the view would stay behind for good
// and the player would find no room. The next waiting picture is painted half a refresh later
// instead, outside the frame clock, until none is left over.
constexpr guint kCatchUpMs = 8;

gboolean paint_catching_up(gpointer data) {
    auto& painter = *static_cast<ViewPainter*>(data);
    painter.catch_up = 0;
    repaint(painter.view);
    GtkWidget* top = gtk_widget_get_toplevel(painter.view);
    if (gtk_widget_is_toplevel(top) && gtk_widget_get_realized(top)) {
        // Paints what is invalid now; the frame clock's next paint then finds it done.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_updates(gtk_widget_get_window(top), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return G_SOURCE_REMOVE;
}

void show_next_soon(ViewPainter& painter) {
    if (painter.catch_up == 0)
        painter.catch_up = g_timeout_add_full(G_PRIORITY_HIGH_IDLE, kCatchUpMs, paint_catching_up, &painter, nullptr);
}

// Shows the oldest waiting picture (or the last one again), scaled to the widget; handlers
// connected after this one still run.
gboolean draw_picture(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto& painter = *static_cast<ViewPainter*>(data);
    const auto& queue = painter.queue;
    PaintDiagnostics* diagnostics = painter.diagnostics.get();
    const auto started = PaintDiagnostics::Clock::now();
    const auto before = diagnostics ? queue->shown() : nullptr;
    if (diagnostics) diagnostics->paint_starts(widget, queue->unshown());
    if (queue->advance()) show_next_soon(painter);
    const auto picture = queue->shown();
    if (diagnostics && picture && picture != before) diagnostics->picture_shown(picture->queued_at, started);
    if (!picture || picture->width == 0 || picture->height == 0) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        return FALSE;
    }
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(picture->bgrx.data()), CAIRO_FORMAT_RGB24, static_cast<int>(picture->width),
        static_cast<int>(picture->height), static_cast<int>(picture->width * 4));
    cairo_scale(cr, gtk_widget_get_allocated_width(widget) / static_cast<double>(picture->width),
                gtk_widget_get_allocated_height(widget) / static_cast<double>(picture->height));
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(image);
    queue->note_painted(picture, PaintDiagnostics::Clock::now());
    if (diagnostics) diagnostics->paint_ends(started);
    return FALSE;
}

void forget_painter(gpointer data, GClosure*) {
    auto* painter = static_cast<ViewPainter*>(data);
    if (painter->catch_up != 0) g_source_remove(painter->catch_up);
    delete painter;
}

gboolean redraw(gpointer widget) {
    repaint(GTK_WIDGET(widget));
    return G_SOURCE_REMOVE;
}

// Asks the main thread to redraw `view` without waiting; the request holds a reference.
std::function<void()> redraw_request(GtkWidget* view) {
    return [view] { g_idle_add_full(G_PRIORITY_DEFAULT, redraw, g_object_ref(view), g_object_unref); };
}

common::Status<std::string> insert_view_behind_webview(GtkWidget* layer, GtkWidget* view, const ViewFrame& frame) {
    if (GTK_IS_FIXED(layer)) {
        gtk_fixed_put(GTK_FIXED(layer), view, logical(frame.x), logical(frame.y));
    } else if (GTK_IS_CONTAINER(layer)) {
        gtk_container_add(GTK_CONTAINER(layer), view);
    } else {
        return common::unexpected(std::string("an Objective-C exception was raised while adding the child NSView."));
    }
    return common::Unit{};
}

void make_layer_views_transparent(GtkWidget* host) {
    int counter = 0;
    apply_transparent_to_webviews(host, 0, counter);
    if (try_set_draws_background_false(host)) ++counter;
    if (counter == 0)
        std::fprintf(stderr, "native player: could not apply drawsBackground=false to the WKWebView (host=%s)\n",
                     class_name_of(host).c_str());
}

// Destroys a view that was inserted when a later creation step fails.
class ViewGuard {
public:
    explicit ViewGuard(GtkWidget* view) : view_(view) {}
    ~ViewGuard() {
        if (view_ == nullptr) return;
        gtk_widget_destroy(view_);
        g_object_unref(view_);
    }
    ViewGuard(const ViewGuard&) = delete;
    ViewGuard& operator=(const ViewGuard&) = delete;
    GtkWidget* release() { return std::exchange(view_, nullptr); }

private:
    GtkWidget* view_;
};

// The first sRGB format offered, else the first one.
gl::TextureFormat preferred_format(const gl::SurfaceCapabilities& caps) {
    for (gl::TextureFormat f : caps.formats)
        if (gl::is_srgb(f)) return f;
    return caps.formats.front();
}

common::Expected<gl::SurfaceConfiguration, std::string> initial_configuration(const gl::SurfaceCapabilities& caps,
                                                                            PhysicalSize size) {
    if (caps.formats.empty()) return common::unexpected(std::string("the GPU surface offers no pixel format"));
    if (caps.alpha_modes.empty()) return common::unexpected(std::string("the GPU surface offers no alpha mode"));
    gl::SurfaceConfiguration config;
    config.format = preferred_format(caps);
    config.width = size.width;
    config.height = size.height;
    config.present_mode = gl::PresentMode::Fifo;
    config.max_frame_latency = 2;
    config.alpha_mode = caps.alpha_modes.front();
    return config;
}

}  // namespace

common::Expected<std::unique_ptr<NativeViewSurface>, std::string> NativeViewSurface::create(
    const PlayerCanvasRect& rect, std::shared_ptr<gl::GlContext> device) {
    if (!is_main_thread()) return common::unexpected(std::string("NSView must be created on the main thread."));
    auto parts = main_window_parts();
    if (!parts) return common::unexpected(parts.error());
    make_layer_views_transparent(GTK_WIDGET(parts->window));

    const ViewFrame frame = frame_in(*parts, rect);
    GtkWidget* view = gtk_drawing_area_new();
    g_object_ref_sink(view);
    // Drawn into the window's own surface in widget order, so the web view above paints over it;
    // a window of its own would lie above everything the overlay draws.
    gtk_widget_set_has_window(view, FALSE);
    gtk_widget_set_size_request(view, std::max(logical(frame.width), 1), std::max(logical(frame.height), 1));
    if (auto inserted = insert_view_behind_webview(parts->layer, view, frame); !inserted) {
        g_object_unref(view);
        return common::unexpected(inserted.error());
    }
    ViewGuard guard(view);

    auto queue = std::make_shared<gl::PresentQueue>(2);
    g_signal_connect_data(view, "draw", G_CALLBACK(draw_picture),
                          new ViewPainter{view, queue, debug_paints() ? std::make_unique<PaintDiagnostics>() : nullptr, 0},
                          forget_painter, GConnectFlags{});
    g_signal_connect(view, "size-allocate", G_CALLBACK(view_allocated), nullptr);
    auto surface = std::make_unique<gl::DrawableChain>(queue, redraw_request(view));

    if (!device) {
        if (auto display = gl::device_display(); !display)
            return common::unexpected("could not get a GPU adapter: " + display.error());
        auto made = gl::GlContext::create("kelvoro-native-player");
        if (!made) return common::unexpected("initialising the GPU device failed: " + made.error());
        device = std::move(*made);
    }

    const PhysicalSize size = size_in(*parts, frame);
    auto config = initial_configuration(surface->capabilities(), size);
    if (!config) return common::unexpected(config.error());
    surface->configure(device, *config);

    std::unique_ptr<NativeViewSurface> created(new NativeViewSurface(guard.release(), std::move(surface), device));
    created->config_ = *config;
    created->size_ = size;
    gtk_widget_show(view);
    return created;
}

NativeViewSurface::~NativeViewSurface() {
    // The work holds our reference on the view, so a removal that runs after the wait gave up
    // still finds it.
    auto removal = [view = WidgetRef::adopt(std::exchange(view_, nullptr))] {
        gtk_widget_destroy(view.get());
        return common::Unit{};
    };
    (void)run_on_main(std::move(removal));
}

common::Status<std::string> NativeViewSurface::update_rect(const PlayerCanvasRect& rect) {
    const bool unusable = is_unusable(rect);
    auto work = [view = WidgetRef(view_), rect, unusable]() -> common::Expected<PhysicalSize, std::string> {
        if (unusable) {
            gtk_widget_hide(view.get());
            return PhysicalSize{1, 1};
        }
        auto parts = main_window_parts();
        if (!parts) return common::unexpected(parts.error());
        const ViewFrame frame = frame_in(*parts, rect);
        gtk_widget_show(view.get());
        apply_frame(view.get(), frame);
        return size_in(*parts, frame);
    };
    auto answer = run_on_main(std::move(work));
    if (!answer) return common::unexpected(answer.error());
    if (!*answer) return common::unexpected(answer->error());
    const PhysicalSize size = **answer;
    {
        std::lock_guard lock(size_mutex_);
        size_ = size;
    }
    if (unusable) return common::Unit{};
    std::lock_guard lock(config_mutex_);
    if (config_.width != size.width || config_.height != size.height) {
        config_.width = size.width;
        config_.height = size.height;
        surface_->configure(device_, config_);
    }
    return common::Unit{};
}

common::Status<std::string> NativeViewSurface::set_hidden(bool hidden) {
    auto work = [view = WidgetRef(view_), hidden] {
        gtk_widget_set_visible(view.get(), !hidden);
        return common::Unit{};
    };
    auto answer = run_on_main(std::move(work));
    if (hidden) surface_->release_spare_pictures();
    if (!answer) return common::unexpected(answer.error());
    return common::Unit{};
}

common::Expected<gl::Drawable, std::string> NativeViewSurface::acquire() {
    auto drawable = surface_->acquire();
    if (!drawable) return common::unexpected("acquiring the swap chain failed: " + std::string(gl::status_name(drawable.error())));
    return *drawable;
}

common::Status<std::string> NativeViewSurface::clear_and_present() {
    auto drawable = acquire();
    if (!drawable) return common::unexpected(drawable.error());
    {
        gl::DebugGroup encoder(*device_, "native-view-clear");
        gl::DebugGroup pass(*device_, "native-view-clear-pass");
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawable->framebuffer);
        glViewport(0, 0, static_cast<GLsizei>(drawable->width), static_cast<GLsizei>(drawable->height));
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    }
    drawable->present();
    return common::Unit{};
}

gl::SurfaceConfiguration NativeViewSurface::configuration() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

PhysicalSize NativeViewSurface::size() const {
    std::lock_guard lock(size_mutex_);
    return size_;
}

gl::TextureFormat drawable_format() {
    return preferred_format(gl::DrawableChain::offered());
}

AppResult<std::shared_ptr<NativeViewSurface>> obtain_surface(const PlayerCanvasRect& rect,
                                                             std::shared_ptr<gl::GlContext> device) {
    auto created = NativeViewSurface::create(rect, std::move(device));
    if (!created) return fail(AppError::internal(created.error()));
    return std::shared_ptr<NativeViewSurface>(std::move(*created));
}

}  // namespace kelvoro::view
