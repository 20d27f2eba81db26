/*
 * Measures how smoothly the video view and the web page above it paint, and writes running figures
 * to stderr at most once a second. The view's draw handler drives it: each paint starts with
 * paint_starts, reports a picture only when a new one was taken, and ends with paint_ends, which
 * writes the line. Signal handlers attached during paint_starts time the page's drawing and the
 * rest of the frame cycle. Totals and maxima are never reset, so a line covers everything so far.
 */
#include "platform/view/paint_diagnostics.h"

#include <algorithm>
#include <cstdio>

#include "platform/view/view_tree.h"

namespace kelvoro::view {
namespace {

double ms_between(PaintDiagnostics::Clock::time_point from, PaintDiagnostics::Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(std::int64_t monotonic_us) {
    return static_cast<double>(g_get_monotonic_time() - monotonic_us) / 1000.0;
}

// Zero without samples, as when a line is written before any page paint was timed.
double mean(double sum, std::uint64_t count) { return count ? sum / static_cast<double>(count) : 0.0; }

unsigned long long as_ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// A cycle more than one and a half refresh intervals after the last one that painted came late.
constexpr double kLateCycleMs = 25.0;

}  // namespace

PaintDiagnostics::~PaintDiagnostics() {
    // The handlers hold a bare pointer to this object, so they must be disconnected before it
    // goes.
    if (clock_ != nullptr) {
        g_signal_handler_disconnect(clock_, after_paint_);
        g_object_unref(clock_);
    }
    if (page_ != nullptr) {
        g_signal_handler_disconnect(page_, page_before_);
        g_signal_handler_disconnect(page_, page_after_);
        g_object_unref(page_);
    }
}

void PaintDiagnostics::paint_starts(GtkWidget* view, std::size_t waiting) {
    watch_page(view);
    // The count is taken before this paint takes its picture: with 2 waiting, one is still left
    // over afterwards.
    if (waiting > 1) ++behind_;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(view);
    if (clock == nullptr) return;
    watch_clock(clock);
    ++paints_;
    count_cycle(clock);
}

void PaintDiagnostics::picture_shown(Clock::time_point queued_at, Clock::time_point started) {
    const double wait = ms_between(queued_at, started);
    ++shown_;
    wait_ms_ += wait;
    max_wait_ms_ = std::max(max_wait_ms_, wait);
}

void PaintDiagnostics::paint_ends(Clock::time_point started) {
    const double ms = ms_between(started, Clock::now());
    draw_ms_ += ms;
    max_draw_ms_ = std::max(max_draw_ms_, ms);
    write_line();
}

void PaintDiagnostics::watch_page(GtkWidget* view) {
    // Searched again on each paint until a page is found, then kept.
    if (page_ != nullptr) return;
    GtkWidget* top = gtk_widget_get_toplevel(view);
    GtkWidget* page = gtk_widget_is_toplevel(top) ? find_webview(top, 0) : nullptr;
    if (page == nullptr) return;
    page_ = GTK_WIDGET(g_object_ref(page));
    page_before_ = g_signal_connect(page, "draw", G_CALLBACK(page_paint_starts), this);
    page_after_ = g_signal_connect_after(page, "draw", G_CALLBACK(page_paint_ends), this);
}

void PaintDiagnostics::watch_clock(GdkFrameClock* clock) {
    // Connecting again on each paint would count one cycle several times.
    if (clock_ == clock) return;
    if (clock_ != nullptr) {
        g_signal_handler_disconnect(clock_, after_paint_);
        g_object_unref(clock_);
    }
    clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(cycle_ended), this);
}

void PaintDiagnostics::count_cycle(GdkFrameClock* clock) {
    const std::int64_t frame_us = gdk_frame_clock_get_frame_time(clock);
    if (frame_us == last_frame_us_) {
        ++catch_ups_;  // painted between two cycles of the frame clock
        return;
    }
    // The first cycle has no predecessor. Frame times of 1000000 and 1033000 us give a gap of 33
    // ms, which counts as late; a spell without paints widens the gap too.
    if (last_frame_us_ != 0) {
        const double gap = static_cast<double>(frame_us - last_frame_us_) / 1000.0;
        if (gap > kLateCycleMs) ++late_cycles_;
        max_gap_ms_ = std::max(max_gap_ms_, gap);
    }
    last_frame_us_ = frame_us;
    // Taken at the view's draw, so the cycle time runs from there to the clock's after-paint.
    cycle_start_us_ = g_get_monotonic_time();
}

void PaintDiagnostics::write_line() {
    const auto now = Clock::now();
    if (now - last_line_ < std::chrono::seconds(1)) return;
    last_line_ = now;
    std::fprintf(stderr,
                 "native view: paints=%llu catch-ups=%llu shown=%llu behind=%llu late-cycles=%llu max-gap=%.1fms "
                 "draw=%.2f/%.2fms page=%.2f/%.2fms cycle=%.2f/%.2fms wait=%.1f/%.1fms\n",
                 as_ull(paints_), as_ull(catch_ups_), as_ull(shown_), as_ull(behind_), as_ull(late_cycles_),
                 max_gap_ms_, mean(draw_ms_, paints_), max_draw_ms_, mean(page_ms_, page_paints_), max_page_ms_,
                 mean(cycle_ms_, cycles_), max_cycle_ms_, mean(wait_ms_, shown_), max_wait_ms_);
}

void PaintDiagnostics::cycle_ended(GdkFrameClock*, gpointer self) {
    auto& d = *static_cast<PaintDiagnostics*>(self);
    // The clock also ends cycles in which the view did not paint; a start of zero marks those, and
    // they are not counted.
    if (d.cycle_start_us_ == 0) return;
    const double ms = ms_since(d.cycle_start_us_);
    d.cycle_start_us_ = 0;
    ++d.cycles_;
    d.cycle_ms_ += ms;
    d.max_cycle_ms_ = std::max(d.max_cycle_ms_, ms);
}

gboolean PaintDiagnostics::page_paint_starts(GtkWidget*, cairo_t*, gpointer self) {
    static_cast<PaintDiagnostics*>(self)->page_start_us_ = g_get_monotonic_time();
    // FALSE lets the emission go on to the page's own drawing; TRUE would stop it.
    return FALSE;
}

gboolean PaintDiagnostics::page_paint_ends(GtkWidget*, cairo_t*, gpointer self) {
    auto& d = *static_cast<PaintDiagnostics*>(self);
    if (d.page_start_us_ == 0) return FALSE;
    const double ms = ms_since(d.page_start_us_);
    d.page_start_us_ = 0;
    ++d.page_paints_;
    d.page_ms_ += ms;
    d.max_page_ms_ = std::max(d.max_page_ms_, ms);
    return FALSE;
}

}  // namespace kelvoro::view
