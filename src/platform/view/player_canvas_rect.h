// The video area as the page measures it: the top-left corner relative to the web view's
// top-left corner (y grows downwards), width and height, all in CSS pixels. A plain value; the
// view decides what a degenerate rectangle means. Any thread.
#pragma once

namespace kelvoro {

struct PlayerCanvasRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const PlayerCanvasRect&) const = default;
};

}  // namespace kelvoro
