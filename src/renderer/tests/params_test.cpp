// The parameter block: the picture fitted into the drawable, and the YUV constants per matrix
// and range.
#include <gtest/gtest.h>

#include <limits>

#include "renderer/params.h"

namespace kelvoro::renderer {
namespace {

using strandel::ColorMatrix;

struct FitCase {
    PixelSize surface;
    PixelSize texture;
    std::array<float, 4> region;
};

TEST(ParamsTest, PictureIsFittedAndCentred) {
    // The upright picture in the wide drawable is limited by its height: the scale is 1080 / 1920
    // = 0.5625, the width 607.5 pixels, a share of 0.31640625, and half of the rest, 0.341796875,
    // is the left offset.
    const FitCase cases[] = {
        {{960, 960}, {1920, 1080}, {0.0f, 0.21875f, 1.0f, 0.5625f}},
        {{1920, 1080}, {1080, 1920}, {0.341796875f, 0.0f, 0.31640625f, 1.0f}},
        {{1280, 720}, {1920, 1080}, {0.0f, 0.0f, 1.0f, 1.0f}},
        {{0, 0}, {0, 0}, {0.0f, 0.0f, 1.0f, 1.0f}},  // zero sizes count as 1
    };
    for (const auto& c : cases) {
        const Params p = compute_params(c.surface, c.texture, {});
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(p.region[i], c.region[i]) << c.surface.width << "x" << c.surface.height << " from "
                                                      << c.texture.width << "x" << c.texture.height << " [" << i << "]";
        // No shape is passed here, so this also pins the default shape to no exchange and no
        // mirroring.
        EXPECT_EQ(p.checker, (std::array<float, 4>{16.0f, 0.0f, 0.0f, 0.0f}));
    }
}

TEST(ParamsTest, PictureIsFittedByItsShownShapeAndCarriesItsTurn) {
    struct Case {
        const char* what;
        PixelSize surface;
        PixelSize texture;
        strandel::DisplayShape shape;
        std::array<float, 4> region;
        std::array<float, 4> checker;
    };
    // The sample aspect must be applied before the turn: 720 x 480 at 32:27 is 853.3 x 480, and
    // turned 480 x 853.3, a width share of 0.5625 in a square. Turning first would stretch the
    // other side and give 568.9 x 720, a share of 0.79.
    const Case cases[] = {
        {"1440x1080 at 4:3 is 16:9", {960, 960}, {1440, 1080}, {4, 3}, {0.0f, 0.21875f, 1.0f, 0.5625f},
         {16.0f, 0.0f, 0.0f, 0.0f}},
        {"1920x1080 at 2:1 is 32:9", {1600, 900}, {1920, 1080}, {2, 1}, {0.0f, 0.25f, 1.0f, 0.5f},
         {16.0f, 0.0f, 0.0f, 0.0f}},
        {"1920x1080 turned a quarter is 9:16", {1920, 1080}, {1920, 1080}, {1, 1, true, false, true},
         {0.341796875f, 0.0f, 0.31640625f, 1.0f}, {16.0f, 1.0f, 0.0f, 1.0f}},
        {"720x480 at 32:27, turned, is 9:16", {1280, 1280}, {720, 480}, {32, 27, true, true, false},
         {0.21875f, 0.0f, 0.5625f, 1.0f}, {16.0f, 1.0f, 1.0f, 0.0f}},
        {"upside down keeps its size", {1280, 720}, {1920, 1080}, {1, 1, false, true, true},
         {0.0f, 0.0f, 1.0f, 1.0f}, {16.0f, 0.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        const Params p = compute_params(c.surface, c.texture, {}, c.shape);
        // An aspect such as 32 / 27 has no exact binary value, so the region gets a small
        // tolerance; the checker values are plain constants and must match exactly.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(p.region[i], c.region[i], 1e-6f) << c.what << " [" << i << "]";
        EXPECT_EQ(p.checker, c.checker) << c.what;
    }
}

TEST(ParamsTest, RegionPixelsHoldEveryPixelOfTheVideoAreaRoundedOutwards) {
    struct Case {
        std::array<float, 4> region;
        PixelSize surface;
        PixelBox box;
    };
    // With edges through pixels, the span from 1.5 to 5.5 of 7 rows becomes rows 1 to 5, so the
    // box starts at 1 and is 5 high. The 1920-wide case runs from 656.25 to 1263.75 and becomes
    // 656 to 1264, 608 wide. In the last case a vanishing height still gets one whole pixel.
    const Case cases[] = {
        {{0.0f, 0.0f, 1.0f, 1.0f}, {800, 600}, {0, 0, 800, 600}},           // no letterbox
        {{0.0f, 0.125f, 1.0f, 0.75f}, {800, 600}, {0, 75, 800, 450}},       // 16:9 in 4:3
        {{0.0f, 1.5f / 7.0f, 1.0f, 4.0f / 7.0f}, {4, 7}, {0, 1, 4, 5}},    // edges through pixels
        {{0.341796875f, 0.0f, 0.31640625f, 1.0f}, {1920, 1080}, {656, 0, 608, 1080}},
        {{-0.5f, 0.25f, 2.0f, 0.5f}, {10, 8}, {0, 2, 10, 4}},               // held inside
        {{0.0f, 0.5f, 1.0f, std::numeric_limits<float>::epsilon()}, {1, 1}, {0, 0, 1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(region_pixels(c.region, c.surface), c.box)
            << c.region[0] << " " << c.region[1] << " " << c.region[2] << " " << c.region[3] << " in "
            << c.surface.width << "x" << c.surface.height;
}

TEST(ParamsTest, VanishingAreaIsFlooredAtTheFloatStep) {
    // A frame 2^25 times wider than high: its height share is below the smallest float step
    // above 1, so the size is floored (the shader divides by it) while the offset is not.
    const Params p = compute_params({1, 1}, {1u << 25, 1}, {});
    // The true share is 2^-25, below the float epsilon of 2^-23, so the floor takes effect.
    EXPECT_EQ(p.region[3], std::numeric_limits<float>::epsilon());
    // In float, 1 - 2^-25 rounds to 1, so the offset wanted here is 0.5.
    EXPECT_FLOAT_EQ(p.region[1], (1.0f - 1.0f / static_cast<float>(1u << 25)) * 0.5f);
    EXPECT_FLOAT_EQ(p.region[2], 1.0f);
}

struct ColorCase {
    ColorSetup setup;
    std::array<float, 4> yuv0;
    std::array<float, 4> yuv1;
};

TEST(ParamsTest, YuvConstantsFollowMatrixRangeAndDrawable) {
    // The three cases cover each matrix once, both ranges, and a drawable with and without sRGB;
    // the sRGB flag sits next to the chroma scale and must not disturb it.
    const ColorCase cases[] = {
        {{ColorMatrix::Bt601, true, false}, {0.299f, 0.114f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 0.0f}},
        {{ColorMatrix::Bt709, false, false},
         {0.2126f, 0.0722f, 16.0f / 255.0f, 255.0f / 219.0f},
         {255.0f / 224.0f, 0.0f, 0.0f, 0.0f}},
        {{ColorMatrix::Bt2020, false, true},
         {0.2627f, 0.0593f, 16.0f / 255.0f, 255.0f / 219.0f},
         {255.0f / 224.0f, 1.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        const Params p = compute_params({64, 64}, {64, 64}, c.setup);
        // Exact equality holds because the expected values are written as the same float divisions
        // that compute_params uses.
        EXPECT_EQ(p.yuv0, c.yuv0);
        EXPECT_EQ(p.yuv1, c.yuv1);
    }
}

}  // namespace
}  // namespace kelvoro::renderer
