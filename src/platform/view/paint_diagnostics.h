// How the main thread shows one view's pictures, summed since the view was made and written to
// standard error once a second when KELVORO_PLAYER_DEBUG is set: paints (and those between two
// cycles of the frame clock), pictures shown, paints that found more than one picture waiting,
// frame-clock cycles that came late, the time the picture's own paint takes, the web view's paint
// over it, the rest of the paint cycle from the view's paint on, and how long a picture waited to
// be shown. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <gtk/gtk.h>

namespace kelvoro::view {

class PaintDiagnostics {
public:
    using Clock = std::chrono::steady_clock;

    PaintDiagnostics() = default;
    ~PaintDiagnostics();  // stops watching the frame clock and the web view
    PaintDiagnostics(const PaintDiagnostics&) = delete;
    PaintDiagnostics& operator=(const PaintDiagnostics&) = delete;

    // At the start of a paint of `view`, which finds `waiting` pictures not shown yet.
    void paint_starts(GtkWidget* view, std::size_t waiting);
    // The paint that started at `started` shows a picture queued at `queued_at`.
    void picture_shown(Clock::time_point queued_at, Clock::time_point started);
    // At the end of the paint that started at `started`; writes the line at most once a second.
    void paint_ends(Clock::time_point started);

private:
    void watch_page(GtkWidget* view);
    void watch_clock(GdkFrameClock* clock);
    void count_cycle(GdkFrameClock* clock);
    void write_line();
    static void cycle_ended(GdkFrameClock*, gpointer self);
    static gboolean page_paint_starts(GtkWidget*, cairo_t*, gpointer self);
    static gboolean page_paint_ends(GtkWidget*, cairo_t*, gpointer self);

    std::uint64_t paints_ = 0, catch_ups_ = 0, shown_ = 0, behind_ = 0, late_cycles_ = 0;
    std::uint64_t cycles_ = 0, page_paints_ = 0;
    double max_gap_ms_ = 0, draw_ms_ = 0, max_draw_ms_ = 0, cycle_ms_ = 0, max_cycle_ms_ = 0;
    double wait_ms_ = 0, max_wait_ms_ = 0, page_ms_ = 0, max_page_ms_ = 0;
    std::int64_t last_frame_us_ = 0, cycle_start_us_ = 0, page_start_us_ = 0;
    Clock::time_point last_line_{};

    GdkFrameClock* clock_ = nullptr;  // watched for the end of each paint cycle
    gulong after_paint_ = 0;
    GtkWidget* page_ = nullptr;  // the web view, whose paints are timed
    gulong page_before_ = 0, page_after_ = 0;
};

}  // namespace kelvoro::view
