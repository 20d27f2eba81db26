// The NotchLC clips are written by our own frame writer, so they are checked against the
// picture they are meant to hold by FFmpeg's decoder, never by our code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/fixtures.h"

namespace {

constexpr unsigned kWidth = 64, kHeight = 48;

// The intended 8-bit grey of pixel (x, y): a ramp of 4-pixel steps from black to white in the
// top half, bars of 16 pixels (black first) in the bottom half.
int intended_grey(unsigned x, unsigned y) {
    if (y < kHeight / 2) return static_cast<int>(255.0 * (x / 4) / (kWidth / 4 - 1) + 0.5);
    return (x / 16) % 2 ? 255 : 0;
}

// The intended alpha of the alpha variant: every other 4x4 block cleared, the first opaque.
int intended_alpha(unsigned x, unsigned y) { return (x / 4 + y / 4) % 2 ? 0 : 255; }

TEST(NotchLcFixture, FfmpegDecodesTheRampAndBars) {
    const auto grey = test_support::ffmpeg_first_frame(test_support::fixture("notchlc_64x48.mov"), "gray");
    ASSERT_EQ(grey.size(), kWidth * kHeight);
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x)
            ASSERT_NEAR(grey[y * kWidth + x], intended_grey(x, y), 1) << "at " << x << "," << y;
}

TEST(NotchLcFixture, FfmpegDecodesTheAlphaVariantsBlockPatternOverTheSamePicture) {
    const auto rgba = test_support::ffmpeg_first_frame(test_support::fixture("notchlc_alpha_64x48.mov"), "rgba");
    ASSERT_EQ(rgba.size(), kWidth * kHeight * 4);
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            const std::uint8_t* px = &rgba[(y * kWidth + x) * 4];
            SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
            ASSERT_NEAR(px[0], intended_grey(x, y), 1);
            ASSERT_EQ(px[0], px[1]);  // neutral chroma: grey in any matrix
            ASSERT_EQ(px[1], px[2]);
            ASSERT_EQ(px[3], intended_alpha(x, y));
        }
}

}  // namespace
