// The arithmetic that turns the page's rectangle into a native view's frame and its drawable's
// pixel size. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "platform/view/player_canvas_rect.h"

namespace kelvoro::view {

// A view's frame in the video layer's coordinates (logical pixels, top-left origin).
struct ViewFrame {
    double x = 0.0;
    double y = 0.0;
    double width = 1.0;
    double height = 1.0;
    bool operator==(const ViewFrame&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    bool operator==(const PhysicalSize&) const = default;
};

// Width or height at most 1, or y below -1000: the view is hidden instead of moved.
bool is_unusable(const PlayerCanvasRect& rect);

// The frame of `rect` for a web view whose top-left corner lies at (origin_x, origin_y) in the
// layer; width and height are at least 1. One CSS pixel is one logical pixel.
ViewFrame frame_for(double origin_x, double origin_y, const PlayerCanvasRect& rect);

// The scale factor used for pixel sizes: at least 1.
double effective_scale(double reported);

// Each side rounded half away from zero to whole logical pixels (at least 1), as the view's
// widget is sized, then scaled; saturating.
PhysicalSize physical_size(const ViewFrame& frame, double scale);

}  // namespace kelvoro::view
