// Native views in a real window under Xvfb: the window is built as the application builds it
// (window, overlay, video layer under a transparent web view holding one opaque element), views
// are created on the main thread, and a player thread presents pictures into them; the window
// is read back from the X server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/view/native_view_surface.h"
#include "platform/view/run_on_main.h"
#include "platform/view/view_tree.h"

namespace kelvoro::view {
namespace {

using namespace std::chrono_literals;

// The page: transparent everywhere but an opaque blue square at (0, 0) of 100 x 100 and a half
// transparent green square at (60, 160) of 30 x 30.
constexpr const char* kPage =
    "<!doctype html><html style='background:transparent'><body style='margin:0;background:transparent'>"
    "<div style='position:absolute;left:0;top:0;width:100px;height:100px;background:#0000ff'></div>"
    "<div style='position:absolute;left:60px;top:160px;width:30px;height:30px;"
    "background:rgba(0,255,0,0.5)'></div>"
    "</body></html>";

struct Rgb {
    int r, g, b;
};

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs `body` on a thread of its own (the player thread) while the main loop turns.
void on_player_thread(const std::function<void()>& body) {
    std::atomic<bool> finished{false};
    std::thread player([&] {
        body();
        finished = true;
    });
    spin_until([&] { return finished.load(); }, 60s);
    player.join();
}

// Fills the drawable with one colour and presents it. Player thread.
void present_color(NativeViewSurface& surface, float r, float g, float b) {
    auto drawable = surface.acquire();
    ASSERT_TRUE(drawable) << drawable.error();
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawable->framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(drawable->width), static_cast<GLsizei>(drawable->height));
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    drawable->present();
}

class NativeViewServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
            << "no display: run this test with scripts/test -R NativeView, or start a display around ctest "
               "with scripts/services/with-services";
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        GtkWidget* overlay = gtk_overlay_new();
        layer_ = gtk_fixed_new();
        gtk_widget_set_name(layer_, kVideoLayerName);
        gtk_container_add(GTK_CONTAINER(overlay), layer_);
        web_view_ = webkit_web_view_new();
        const GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(web_view_), &clear);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), web_view_);
        gtk_container_add(GTK_CONTAINER(window_), overlay);
        g_signal_connect(web_view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded_);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(web_view_), kPage, nullptr);
        gtk_widget_show_all(window_);
        ASSERT_TRUE(spin_until([&] { return loaded_; }));
        // The page has painted once its opaque square shows.
        ASSERT_TRUE(spin_until([&] { return is_blue(pixel(50, 50)); }));
    }

    void TearDown() override {
        if (window_ != nullptr) gtk_widget_destroy(window_);
        spin_until([] { return true; });
    }

    GdkPixbuf* grab() {
        GdkWindow* w = gtk_widget_get_window(window_);
        return gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    }

    Rgb pixel(int x, int y) {
        GdkPixbuf* shot = grab();
        if (shot == nullptr) return {-1, -1, -1};
        const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                          x * gdk_pixbuf_get_n_channels(shot);
        Rgb rgb{p[0], p[1], p[2]};
        g_object_unref(shot);
        return rgb;
    }

    static bool is_red(Rgb c) { return c.r > 200 && c.g < 50 && c.b < 50; }
    static bool is_green(Rgb c) { return c.r < 50 && c.g > 200 && c.b < 50; }
    static bool is_blue(Rgb c) { return c.r < 50 && c.g < 50 && c.b > 200; }

    // The view made last (the layer's newest child).
    GtkWidget* newest_view() {
        GList* children = gtk_container_get_children(GTK_CONTAINER(layer_));
        GList* last = g_list_last(children);
        GtkWidget* view = last != nullptr ? GTK_WIDGET(last->data) : nullptr;
        g_list_free(children);
        return view;
    }

    int layer_children() {
        GList* children = gtk_container_get_children(GTK_CONTAINER(layer_));
        const int n = static_cast<int>(g_list_length(children));
        g_list_free(children);
        return n;
    }

    std::shared_ptr<NativeViewSurface> make_view(const PlayerCanvasRect& rect) {
        auto surface = obtain_surface(rect);
        EXPECT_TRUE(surface) << (surface ? "" : surface.error().to_json_text());
        return surface ? *surface : nullptr;
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* layer_ = nullptr;
    GtkWidget* web_view_ = nullptr;
    bool loaded_ = false;
};

TEST_F(NativeViewServiceTest, VideoShowsWhereThePageIsTransparent) {
    auto surface = make_view({50, 50, 200, 150});
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->size(), (PhysicalSize{200, 150}));
    EXPECT_TRUE(gl::is_srgb(surface->configuration().format));
    on_player_thread([&] { present_color(*surface, 1, 0, 0); });

    ASSERT_TRUE(spin_until([&] { return is_red(pixel(150, 120)); }));
    EXPECT_TRUE(is_blue(pixel(75, 75)));     // the opaque element lies above the video
    const Rgb blended = pixel(75, 175);      // the half transparent one is blended over it
    EXPECT_NEAR(blended.r, 128, 12);
    EXPECT_NEAR(blended.g, 128, 12);
    EXPECT_LT(blended.b, 12);
    EXPECT_FALSE(is_red(pixel(300, 250)));  // outside the view
    EXPECT_EQ(surface->present_queue()->unshown(), 0u);

    // Moved without a new picture: the page still paints over the view's new place.
    on_player_thread([&] { EXPECT_TRUE(surface->update_rect({20, 20, 200, 150})); });
    ASSERT_TRUE(spin_until([&] { return is_red(pixel(210, 160)) && !is_red(pixel(240, 190)); }));
    EXPECT_TRUE(is_blue(pixel(60, 60)));

    GdkPixbuf* shot = grab();
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, KELVORO_ARTEFACT_DIR "/native-view-under-page.png", "png", nullptr, nullptr));
    g_object_unref(shot);
}

TEST_F(NativeViewServiceTest, PlayerThreadHidesShowsMovesAndRemovesTheView) {
    auto surface = make_view({50, 50, 200, 150});
    ASSERT_TRUE(surface);
    on_player_thread([&] { present_color(*surface, 1, 0, 0); });
    ASSERT_TRUE(spin_until([&] { return is_red(pixel(150, 120)); }));
    on_player_thread([&] { EXPECT_TRUE(surface->clear_and_present()); });
    ASSERT_TRUE(spin_until([&] {
        const Rgb c = pixel(150, 120);
        return c.r == 0 && c.g == 0 && c.b == 0;
    }));
    on_player_thread([&] { present_color(*surface, 1, 0, 0); });
    ASSERT_TRUE(spin_until([&] { return is_red(pixel(150, 120)); }));

    on_player_thread([&] { EXPECT_TRUE(surface->set_hidden(true)); });
    EXPECT_TRUE(spin_until([&] { return !is_red(pixel(150, 120)); }));

    // A usable rectangle shows the view again, at its new place and size.
    on_player_thread([&] {
        EXPECT_TRUE(surface->update_rect({200, 120, 120, 100}));
        EXPECT_EQ(surface->size(), (PhysicalSize{120, 100}));
        EXPECT_EQ(surface->configuration().width, 120u);
        present_color(*surface, 1, 0, 0);
    });
    EXPECT_TRUE(spin_until([&] { return is_red(pixel(260, 170)) && !is_red(pixel(150, 120)); }));

    // An unusable rectangle hides the view and leaves the drawables as they were.
    on_player_thread([&] {
        EXPECT_TRUE(surface->update_rect({200, 120, 1, 100}));
        EXPECT_EQ(surface->size(), (PhysicalSize{1, 1}));
        EXPECT_EQ(surface->configuration().width, 120u);
    });
    EXPECT_TRUE(spin_until([&] { return !is_red(pixel(260, 170)); }));

    EXPECT_EQ(layer_children(), 1);
    on_player_thread([&] { surface.reset(); });  // the last reference goes on the player thread
    EXPECT_TRUE(spin_until([&] { return layer_children() == 0; }));
}

TEST_F(NativeViewServiceTest, NewerViewLiesAboveTheOlderOne) {
    auto first = make_view({150, 100, 150, 100});
    auto second = make_view({200, 150, 150, 100});
    ASSERT_TRUE(first && second);
    on_player_thread([&] {
        present_color(*first, 1, 0, 0);
        present_color(*second, 0, 1, 0);
    });
    EXPECT_TRUE(spin_until([&] { return is_red(pixel(170, 120)) && is_green(pixel(250, 200)); }));
    EXPECT_TRUE(is_green(pixel(220, 170)));  // where both lie
}

// Each picture the view paints, with the frame-clock cycle it was painted after.
struct PaintRecord {
    const gl::CpuImage* picture;
    gint64 cycle;
};

TEST_F(NativeViewServiceTest, PicturesLeftWaitingByAPaintAreShownBeforeTheWindowsNextPaintCycle) {
    auto surface = make_view({50, 50, 200, 150});
    ASSERT_TRUE(surface);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_realized(newest_view()); }));
    std::vector<PaintRecord> paints;
    auto record = +[](GtkWidget* widget, cairo_t*, gpointer data) -> gboolean {
        auto& self = *static_cast<std::pair<std::vector<PaintRecord>*, NativeViewSurface*>*>(data);
        const auto shown = self.second->present_queue()->shown();
        if (shown && (self.first->empty() || self.first->back().picture != shown.get()))
            self.first->push_back({shown.get(), gdk_frame_clock_get_frame_counter(gtk_widget_get_frame_clock(widget))});
        return FALSE;
    };
    std::pair<std::vector<PaintRecord>*, NativeViewSurface*> recorder{&paints, surface.get()};
    const gulong handler = g_signal_connect_after(newest_view(), "draw", G_CALLBACK(record), &recorder);

    // Two pictures wait before the main thread paints at all, as after a paint that came late.
    std::thread player([&] {
        present_color(*surface, 1, 0, 0);
        present_color(*surface, 0, 1, 0);
    });
    player.join();
    ASSERT_EQ(surface->present_queue()->unshown(), 2u);
    ASSERT_TRUE(spin_until([&] { return surface->present_queue()->unshown() == 0 && paints.size() >= 2; }))
        << surface->present_queue()->unshown() << " waiting, " << paints.size() << " paints";
    EXPECT_TRUE(spin_until([&] { return is_green(pixel(150, 120)); }));
    g_signal_handler_disconnect(newest_view(), handler);

    ASSERT_EQ(paints.size(), 2u);
    EXPECT_NE(paints[0].picture, paints[1].picture);
    // One paint cycle of the window shows one picture; the second picture did not wait for the
    // next one, or a view that fell behind a video of the display's rate would never catch up.
    EXPECT_EQ(paints[1].cycle, paints[0].cycle);
}

TEST_F(NativeViewServiceTest, WindowWithoutWebViewIsReportedAndServesAsReference) {
    gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(web_view_)), web_view_);
    web_view_ = nullptr;
    ::testing::internal::CaptureStderr();
    auto surface = make_view({30, 40, 100, 80});
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(surface);
    EXPECT_EQ(diagnostics,
              "native player: could not apply drawsBackground=false to the WKWebView (host=GtkWindow)\n");
    on_player_thread([&] { present_color(*surface, 0, 1, 0); });
    EXPECT_TRUE(spin_until([&] { return is_green(pixel(35, 45)) && !is_green(pixel(25, 35)); }));
}

TEST_F(NativeViewServiceTest, CreationOffTheMainThreadFailsAndTouchesNothing) {
    std::string error;
    on_player_thread([&] {
        auto created = obtain_surface({10, 10, 100, 100});
        ASSERT_FALSE(created);
        error = created.error().detail.value_or("");
        EXPECT_EQ(created.error().code, ErrorCode::Internal);
    });
    EXPECT_EQ(error, "NSView must be created on the main thread.");
    EXPECT_EQ(layer_children(), 0);
}

TEST_F(NativeViewServiceTest, MainThreadWorkGivesUpAfterFiveSecondsAndStillRunsLate) {
    std::atomic<bool> ran{false};
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    // The main thread does not turn its loop while it waits for the worker.
    std::thread worker([&] {
        auto answer = run_on_main([&] {
            ran = true;
            return 1;
        });
        if (!answer) error = answer.error();
    });
    worker.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(error, "waiting for the main-thread work failed: timed out");
    EXPECT_FALSE(ran);
    EXPECT_TRUE(spin_until([&] { return ran.load(); }));
}

TEST_F(NativeViewServiceTest, AMainThreadThatServesWorkWhileItWaitsRemovesViewsAsTheyAreDropped) {
    // As at exit: the main loop does not turn while the main thread waits for the player
    // threads, whose last step is the removal of their views.
    auto first = make_view({10, 10, 100, 80});
    auto second = make_view({150, 10, 100, 80});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(layer_children(), 2);
    std::string errors;
    serve_main_thread_work_during([&] {
        // The players are told to stop once the main thread waits, as at exit.
        std::thread player_a([s = std::move(first)]() mutable { s.reset(); });
        std::thread player_b([&, s = std::move(second)]() mutable {
            auto answer = run_on_main([] { return 3; });  // work of another kind comes through too
            if (!answer) errors += answer.error();
            s.reset();
        });
        player_a.join();
        player_b.join();
    });
    EXPECT_EQ(errors, "");
    // Removed by the time the wait is over, though the main loop never turned.
    EXPECT_EQ(layer_children(), 0);
}

TEST_F(NativeViewServiceTest, MainThreadWorkRunsAtOnceOnTheMainThread) {
    auto answer = run_on_main([] { return 7; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, 7);
    int from_worker = 0;
    on_player_thread([&] {
        auto posted = run_on_main([] { return 8; });
        if (posted) from_worker = *posted;
    });
    EXPECT_EQ(from_worker, 8);
}

}  // namespace
}  // namespace kelvoro::view
