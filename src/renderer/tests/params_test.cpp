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
        EXPECT_EQ(p.checker, (std::array<float, 4>{16.0f, 0.0f, 0.0f, 0.0f}));
    }
}

TEST(ParamsTest, VanishingAreaIsFlooredAtTheFloatStep) {
    // A frame 2^25 times wider than high: its height share is below the smallest float step
    // above 1, so the size is floored (the shader divides by it) while the offset is not.
    const Params p = compute_params({1, 1}, {1u << 25, 1}, {});
    EXPECT_EQ(p.region[3], std::numeric_limits<float>::epsilon());
    EXPECT_FLOAT_EQ(p.region[1], (1.0f - 1.0f / static_cast<float>(1u << 25)) * 0.5f);
    EXPECT_FLOAT_EQ(p.region[2], 1.0f);
}

struct ColorCase {
    ColorSetup setup;
    std::array<float, 4> yuv0;
    std::array<float, 4> yuv1;
};

TEST(ParamsTest, YuvConstantsFollowMatrixRangeAndDrawable) {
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
        EXPECT_EQ(p.yuv0, c.yuv0);
        EXPECT_EQ(p.yuv1, c.yuv1);
    }
}

}  // namespace
}  // namespace kelvoro::renderer
