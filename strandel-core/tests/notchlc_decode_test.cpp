// NotchLC (12-bit 4:4:4 with alpha) through the engine's decoder, against the ffmpeg program's
// own RGBA conversion of the same frame.
#include <gtest/gtest.h>

#include "decoder.h"
#include "support/fixtures.h"

namespace strandel {
namespace {

TEST(NotchLcDecode, RgbaMatchesFfmpegForTheOpaqueAndTheAlphaClip) {
    for (const char* name : {"notchlc_64x48.mov", "notchlc_alpha_64x48.mov"}) {
        SCOPED_TRACE(name);
        const auto clip = test_support::fixture(name);
        auto decoder = FfmpegDecoder::open_inner(clip.string(), PixelFormat::Rgba);
        ASSERT_TRUE(decoder) << decoder.error().display();
        auto frame = decoder->next_frame();
        // Two layers: the outer one fails with an error, the inner one is empty when there is no
        // frame. The message asks for the error only in the first case.
        ASSERT_TRUE(frame && *frame) << (frame ? "no frame" : frame.error().display());
        const VideoFrame& picture = **frame;
        EXPECT_EQ(picture.width, 64u);
        EXPECT_EQ(picture.height, 48u);
        ASSERT_NE(picture.pixels.rgba(), nullptr);
        const auto& rgba = picture.pixels.rgba()->data;

        const auto reference = test_support::ffmpeg_first_frame(clip, "rgba");
        // Equal sizes keep the loop inside both buffers.
        ASSERT_EQ(reference.size(), rgba.size());
        // Each byte may differ by 2. A row is 64 * 4 = 256 bytes, so byte 1000 is reported as
        // pixel 58,3.
        for (std::size_t i = 0; i < rgba.size(); ++i)
            ASSERT_NEAR(rgba[i], reference[i], 2) << "byte " << i << " (pixel " << i / 4 % 64 << "," << i / 256 << ")";
    }
}

}  // namespace
}  // namespace strandel
