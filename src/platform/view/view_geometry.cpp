#include "platform/view/view_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvoro::view {
namespace {

// The view's widget is a whole number of logical pixels (its size rounded half away from
// zero, at least 1), and the toolkit scales that whole number; the drawable matches it
// exactly, so the picture is never resampled on its way to the screen.
std::uint32_t pixels(double logical, double scale) {
    const double v = std::max(std::round(logical), 1.0) * scale;
    if (!(v >= 1.0)) return 1;
    constexpr double top = std::numeric_limits<std::uint32_t>::max();
    return v >= top ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
}

}  // namespace

bool is_unusable(const PlayerCanvasRect& rect) {
    return !(rect.width > 1.0 && rect.height > 1.0) || rect.y < -1000.0;
}

ViewFrame frame_for(double origin_x, double origin_y, const PlayerCanvasRect& rect) {
    return {origin_x + rect.x, origin_y + rect.y, std::max(rect.width, 1.0), std::max(rect.height, 1.0)};
}

double effective_scale(double reported) { return reported >= 1.0 ? reported : 1.0; }

PhysicalSize physical_size(const ViewFrame& frame, double scale) {
    return {pixels(frame.width, scale), pixels(frame.height, scale)};
}

}  // namespace kelvoro::view
