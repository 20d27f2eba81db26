// The picture's shape from file to screen: clips of four coloured quadrants whose pixels are not
// square or whose track turns or mirrors them are decoded by the engine (as RGBA and as NV12),
// drawn by the renderer into a square drawable as the player does, and compared with the frame
// the ffmpeg program writes for the same clip, turned and scaled to square pixels: the video
// area's shape and which quadrant lies where.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "platform/gl/drawable_chain.h"
#include "platform/gl/gl_context.h"
#include "renderer/tests/engine_frames.h"
#include "renderer/video_renderer.h"
#include "support/fixtures.h"

namespace kelvoro::renderer {
namespace {

constexpr std::uint32_t kDrawable = 96;  // a square drawable: wide and tall pictures both get bars

struct Rgb {
    int r, g, b;
};

// The quadrant colour nearest to a pixel, or "black" for the bars.
std::string colour_name(Rgb c) {
    constexpr std::array<std::pair<const char*, Rgb>, 5> named = {{
        {"black", {0, 0, 0}}, {"red", {255, 0, 0}}, {"lime", {0, 255, 0}}, {"blue", {0, 0, 255}}, {"white", {255, 255, 255}},
    }};
    const auto distance = [&](Rgb n) { return std::abs(c.r - n.r) + std::abs(c.g - n.g) + std::abs(c.b - n.b); };
    const auto* best = &named[0];
    for (const auto& n : named)
        if (distance(n.second) < distance(best->second)) best = &n;
    return best->first;
}

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Rgb> pixels;
    Rgb at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

// The first frame as the ffmpeg program writes it: turned as the track says (its default), then
// scaled to square pixels.
Picture ffmpeg_shown_frame(const std::string& path) {
    const auto bytes = test_support::command_output("ffmpeg -nostdin -loglevel error -i '" + path +
                                                    "' -frames:v 1 -vf scale=iw*sar:ih,setsar=1 -f image2pipe -c:v ppm -");
    Picture picture;
    std::istringstream header(std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 32)));
    std::string magic;
    int max_value = 0;
    header >> magic >> picture.width >> picture.height >> max_value;
    if (magic != "P6" || max_value != 255) return {};
    const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
    const std::size_t count = std::size_t{picture.width} * picture.height;
    if (bytes.size() < start + count * 3) return {};
    for (std::size_t i = 0; i < count; ++i)
        picture.pixels.push_back({bytes[start + i * 3], bytes[start + i * 3 + 1], bytes[start + i * 3 + 2]});
    return picture;
}

// The smallest box holding every pixel that is not letterbox black.
PixelBox video_area(const gl::CpuImage& image) {
    std::uint32_t left = image.width, top = image.height, right = 0, bottom = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.bgrx[(std::size_t{y} * image.width + x) * 4];
            if (std::max({p[0], p[1], p[2]}) < 64) continue;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + 1);
            bottom = std::max(bottom, y + 1);
        }
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

class PictureShapeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = gl::GlContext::create("shape-test");
        ASSERT_TRUE(created) << created.error();
        device_ = *created;
        gl::SurfaceConfiguration config;
        config.format = gl::TextureFormat::Rgba8UnormSrgb;
        config.width = kDrawable;
        config.height = kDrawable;
        chain_.configure(device_, config);
    }

    std::shared_ptr<const gl::CpuImage> draw(const strandel::VideoFrame& frame) {
        const bool nv12 = frame.pixels.nv12() != nullptr;
        auto renderer = VideoRenderer::create(device_, gl::TextureFormat::Rgba8UnormSrgb, nv12, frame.width, frame.height,
                                              false);
        EXPECT_TRUE(renderer) << (renderer ? "" : renderer.error());
        if (!renderer) return nullptr;
        (*renderer)->set_shape(frame.shape);
        (*renderer)->upload(*device_, frame.pixels, frame.width, frame.height);
        (*renderer)->write_params(*device_, {kDrawable, kDrawable});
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

TEST_F(PictureShapeTest, DrawnAtTheShapeAndTurnFfmpegShowsForEveryAspectAndRotation) {
    const char* clips[] = {
        "shape_square.mp4", "shape_sar4x3.mp4",    "shape_sar2x1.mp4",        "shape_cw90.mp4",
        "shape_180.mp4",    "shape_ccw90.mp4",     "shape_mirror.mp4",        "shape_flip.mp4",
        "shape_transpose.mp4", "shape_antitranspose.mp4", "shape_sar2x1_cw90.mp4",
    };
    constexpr std::array<float, 2> kQuarters = {0.25f, 0.75f};
    for (const char* clip : clips) {
        const std::string path = test_support::fixture(clip).string();
        const Picture reference = ffmpeg_shown_frame(path);
        ASSERT_FALSE(reference.pixels.empty()) << clip;
        const double scale = std::min(double{kDrawable} / reference.width, double{kDrawable} / reference.height);
        for (const auto format : {strandel::PixelFormat::Rgba, strandel::PixelFormat::Nv12}) {
            const std::string what = std::string(clip) + " as " + std::string(strandel::to_string(format));
            const auto frame = engine_first_frame(path, format);
            ASSERT_TRUE(frame) << what;
            // The frame keeps its coded size, as the file describes it.
            EXPECT_EQ(frame->width, 64u) << what;
            EXPECT_EQ(frame->height, 32u) << what;
            const auto image = draw(*frame);
            ASSERT_TRUE(image) << what;

            const PixelBox area = video_area(*image);
            EXPECT_NEAR(area.width, reference.width * scale, 2.0) << what;
            EXPECT_NEAR(area.height, reference.height * scale, 2.0) << what;
            if (area.width == 0 || area.height == 0) continue;
            for (const float fy : kQuarters)
                for (const float fx : kQuarters) {
                    const auto dx = area.x + static_cast<std::uint32_t>(fx * static_cast<float>(area.width));
                    const auto dy = area.y + static_cast<std::uint32_t>(fy * static_cast<float>(area.height));
                    const std::uint8_t* p = &image->bgrx[(std::size_t{dy} * image->width + dx) * 4];
                    const Rgb drawn{p[2], p[1], p[0]};
                    const Rgb want = reference.at(static_cast<std::uint32_t>(fx * static_cast<float>(reference.width)),
                                                  static_cast<std::uint32_t>(fy * static_cast<float>(reference.height)));
                    EXPECT_EQ(colour_name(drawn), colour_name(want)) << what << " at " << fx << ", " << fy;
                    EXPECT_NE(colour_name(want), "black") << what;
                }
        }
    }
}

}  // namespace
}  // namespace kelvoro::renderer
