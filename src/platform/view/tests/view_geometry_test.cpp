// The view's geometry: which rectangles hide the view, the frame, and the drawable's pixels.
#include <gtest/gtest.h>

#include "platform/view/view_geometry.h"

namespace kelvoro::view {
namespace {

TEST(ViewGeometryTest, UnusableRectanglesHideTheView) {
    struct Case {
        PlayerCanvasRect rect;
        bool unusable;
    } cases[] = {
        {{0, 0, 1, 100}, true},       {{0, 0, 100, 1}, true},          {{0, 0, 1.5, 100}, false},
        {{0, -1000, 100, 100}, false}, {{0, -1000.5, 100, 100}, true}, {{0, 0, 0, 0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_unusable(c.rect), c.unusable)
            << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
}

TEST(ViewGeometryTest, FrameIsOffsetByTheWebViewAndAtLeastOnePixel) {
    EXPECT_EQ(frame_for(5, 7, {10, 20, 640, 360}), (ViewFrame{15, 27, 640, 360}));
    EXPECT_EQ(frame_for(0, 0, {10, 20, 100, 0.5}), (ViewFrame{10, 20, 100, 1}));
}

TEST(ViewGeometryTest, PhysicalSizeIsTheWidgetsWholeLogicalSizeScaled) {
    struct Case {
        ViewFrame frame;
        double reported_scale;
        PhysicalSize size;
    } cases[] = {
        // The widget is 640 logical pixels wide, 1280 on the screen: so is the drawable.
        {{0, 0, 640.3, 360}, 2.0, {1280, 720}},
        {{0, 0, 640.5, 360.5}, 2.0, {1282, 722}},
        {{0, 0, 0.4, 10}, 2.0, {2, 20}},
        {{0, 0, 640.3, 360}, 0.5, {640, 360}},  // a scale below 1 counts as 1
        {{0, 0, 100.5, 0.4}, 1.0, {101, 1}},    // half away from zero; at least 1
        {{0, 0, 1e12, 10}, 1.0, {4294967295u, 10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(physical_size(c.frame, effective_scale(c.reported_scale)), c.size) << c.frame.width;
}

}  // namespace
}  // namespace kelvoro::view
