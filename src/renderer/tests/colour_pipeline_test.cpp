// Colour from file to screen: generated clips (limited and full range, BT.601 and BT.709, with
// black, white and a bar of colours) are decoded by the engine as RGBA and as NV12, drawn by the
// renderer into an sRGB drawable as the player does, and compared with ffmpeg's own conversion
// of the same clip to RGB.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "platform/gl/drawable_chain.h"
#include "platform/gl/gl_context.h"
#include "renderer/tests/engine_frames.h"
#include "renderer/video_renderer.h"
#include "support/fixtures.h"

namespace kelvoro::renderer {
namespace {

constexpr std::uint32_t kPatch = 16;  // the clips' patches: 16 x 16 each, side by side
constexpr const char* kPatchNames[] = {"black", "white", "red", "green", "blue", "yellow", "cyan", "magenta"};
constexpr int kTolerance = 4;         // of 255, per channel

struct Rgb {
    int r, g, b;
};

// The first frame as ffmpeg converts it to RGB, told the clip's range and matrix.
std::vector<std::uint8_t> ffmpeg_rgb(const std::string& path, const std::string& range, const std::string& matrix) {
    const std::string command = "ffmpeg -nostdin -loglevel error -i '" + path +
                                "' -frames:v 1 -vf scale=in_range=" + range + ":in_color_matrix=" + matrix +
                                ":out_range=pc,format=rgb24 -f rawvideo -";
    std::vector<std::uint8_t> bytes;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return bytes;
    std::uint8_t buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    ::pclose(pipe);
    return bytes;
}

class ColourPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = gl::GlContext::create("colour-test");
        ASSERT_TRUE(created) << created.error();
        device_ = *created;
    }

    // Draws the frame at its own size into an sRGB drawable (the format the player's view
    // chooses) and reads it back.
    std::shared_ptr<const gl::CpuImage> draw(const strandel::VideoFrame& frame) {
        const bool nv12 = frame.pixels.nv12() != nullptr;
        auto renderer = VideoRenderer::create(device_, gl::TextureFormat::Rgba8UnormSrgb, nv12, frame.width, frame.height,
                                              false);
        EXPECT_TRUE(renderer) << (renderer ? "" : renderer.error());
        if (!renderer) return nullptr;
        (*renderer)->upload(*device_, frame.pixels, frame.width, frame.height);
        gl::SurfaceConfiguration config;
        config.format = gl::TextureFormat::Rgba8UnormSrgb;
        config.width = frame.width;
        config.height = frame.height;
        chain_.configure(device_, config);
        (*renderer)->write_params(*device_, {frame.width, frame.height});
        auto drawable = chain_.acquire();
        EXPECT_TRUE(drawable);
        if (!drawable) return nullptr;
        (*renderer)->render(*device_, *device_, *drawable, false, true);
        return queue_->take_oldest();
    }

    std::shared_ptr<gl::GlContext> device_;
    std::shared_ptr<gl::PresentQueue> queue_ = std::make_shared<gl::PresentQueue>(2);
    gl::DrawableChain chain_{queue_, nullptr};
};

TEST_F(ColourPipelineTest, DrawnColoursMatchFfmpegsConversionForEveryRangeAndMatrix) {
    struct Case {
        const char* clip;
        const char* range;   // as ffmpeg's scale filter names it
        const char* matrix;
        bool full_range;
        strandel::ColorMatrix color_matrix;
    } cases[] = {
        {"colour_limited_bt601.mp4", "tv", "bt601", false, strandel::ColorMatrix::Bt601},
        {"colour_limited_bt709.mp4", "tv", "bt709", false, strandel::ColorMatrix::Bt709},
        {"colour_full_bt601.mp4", "pc", "bt601", true, strandel::ColorMatrix::Bt601},
        {"colour_full_bt709.mp4", "pc", "bt709", true, strandel::ColorMatrix::Bt709},
    };
    for (const Case& c : cases) {
        const std::string path = test_support::fixture(c.clip).string();
        const std::vector<std::uint8_t> reference = ffmpeg_rgb(path, c.range, c.matrix);
        ASSERT_EQ(reference.size(), std::size_t{128} * 16 * 3) << c.clip;
        for (const auto format : {strandel::PixelFormat::Rgba, strandel::PixelFormat::Nv12}) {
            const std::string what = std::string(c.clip) + " as " + std::string(strandel::to_string(format));
            const auto frame = engine_first_frame(path, format);
            ASSERT_TRUE(frame) << what;
            ASSERT_EQ(frame->width, 128u) << what;
            if (const auto* planes = frame->pixels.nv12()) {
                EXPECT_EQ(planes->full_range, c.full_range) << what;
                EXPECT_EQ(planes->matrix, c.color_matrix) << what;
                // The luma bytes are in the range the frame says: black is 16 or 0.
                EXPECT_NEAR(planes->y[8 * planes->y_stride + 8], c.full_range ? 0 : 16, 1) << what;
            }
            const auto image = draw(*frame);
            ASSERT_TRUE(image) << what;
            for (std::uint32_t patch = 0; patch < 8; ++patch) {
                const std::uint32_t x = patch * kPatch + kPatch / 2;
                const std::uint32_t y = kPatch / 2;
                const std::size_t d = (std::size_t{y} * image->width + x) * 4;
                const std::size_t r = (std::size_t{y} * 128 + x) * 3;
                const Rgb drawn{image->bgrx[d + 2], image->bgrx[d + 1], image->bgrx[d]};
                const Rgb want{reference[r], reference[r + 1], reference[r + 2]};
                EXPECT_NEAR(drawn.r, want.r, kTolerance) << what << ", " << kPatchNames[patch];
                EXPECT_NEAR(drawn.g, want.g, kTolerance) << what << ", " << kPatchNames[patch];
                EXPECT_NEAR(drawn.b, want.b, kTolerance) << what << ", " << kPatchNames[patch];
            }
            // Black is black and white is white, whatever the range.
            const auto grey_at = [&](std::uint32_t x) { return image->bgrx[(std::size_t{8} * image->width + x) * 4 + 1]; };
            EXPECT_LE(grey_at(8), 2) << what;
            EXPECT_GE(grey_at(24), 253) << what;
        }
    }
}

}  // namespace
}  // namespace kelvoro::renderer
