// The renderer drawn on the software device and read back: colour conversion, letterbox bars,
// the checkerboard and alpha blending, partial uploads, odd NV12 sizes, rebuilds and the size
// limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/gl/drawable_chain.h"
#include "platform/gl/gl_context.h"
#include "renderer/video_renderer.h"

namespace kelvoro::renderer {
namespace {

using gl::TextureFormat;
using strandel::ColorMatrix;
using strandel::FrameData;

struct Rgb {
    int r, g, b;
};

// The channels are checked separately and a failure does not end the test, so a wrong pixel
// reports each channel that is off, with `where` telling which pixel it was.
void expect_near(Rgb got, Rgb want, int tolerance, const char* where) {
    EXPECT_LE(std::abs(got.r - want.r), tolerance) << where << ": r " << got.r << " vs " << want.r;
    EXPECT_LE(std::abs(got.g - want.g), tolerance) << where << ": g " << got.g << " vs " << want.g;
    EXPECT_LE(std::abs(got.b - want.b), tolerance) << where << ": b " << got.b << " vs " << want.b;
}

// The byte an sRGB drawable stores for a linear shader output: 0.55 becomes 196, where a plain
// drawable would store 140.
int srgb_encoded(double linear) {
    const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::lround(c * 255.0));
}

// `pixel` is called with x and y, row by row from the top, and the rows are packed without
// padding.
FrameData rgba_frame(std::uint32_t w, std::uint32_t h, const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& pixel) {
    FrameData::Rgba rgba;
    rgba.data.reserve(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint8_t v : pixel(x, y)) rgba.data.push_back(v);
    return FrameData{rgba};
}

FrameData nv12_frame(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u, std::uint8_t v,
                     bool full_range = false, ColorMatrix matrix = ColorMatrix::Bt709) {
    FrameData::Nv12 planes;
    // Rounded up, so an odd size keeps a chroma sample for its last column and row: a width of
    // 1921 gives 961.
    const std::uint32_t uw = w - w / 2;
    const std::uint32_t uh = h - h / 2;
    planes.y_stride = w + 3;  // padded rows, as decoders deliver them
    planes.uv_stride = uw * 2 + 4;
    planes.y.assign(std::size_t{planes.y_stride} * h, y);
    planes.uv.resize(std::size_t{planes.uv_stride} * uh);
    // The chroma stride is even, so stepping through the whole plane in pairs, padding included,
    // puts U at the even offsets of every row.
    for (std::size_t i = 0; i < planes.uv.size(); i += 2) {
        planes.uv[i] = u;
        planes.uv[i + 1] = v;
    }
    planes.full_range = full_range;
    planes.matrix = matrix;
    return FrameData{planes};
}

// Holds the path from a renderer to a picture in memory: `make` creates the renderer and notes its
// format, `draw` sets up a drawable of that format, renders into it and takes the presented
// picture from the queue. `make` must therefore run before `draw`, and a test that makes several
// renderers draws with the latest one.
class VideoRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = gl::GlContext::create("renderer-test");
        // A fatal failure in SetUp keeps the test body from running, so the tests may use
        // `device_` without checking it.
        ASSERT_TRUE(created) << created.error();
        device_ = *created;
    }

    std::unique_ptr<VideoRenderer> make(TextureFormat format, bool nv12, std::uint32_t w, std::uint32_t h,
                                        bool has_alpha = true) {
        // `draw` configures the drawable with this format, which has to be the one the renderer
        // was created for.
        format_ = format;
        auto renderer = VideoRenderer::create(device_, format, nv12, w, h, has_alpha);
        EXPECT_TRUE(renderer) << (renderer ? "" : renderer.error());
        // A failure is already recorded at this point; the null result lets the caller stop with
        // its own ASSERT.
        return renderer ? std::move(*renderer) : nullptr;
    }

    // One draw as the player does it: parameters, acquire, render; the read-back picture. The
    // drawable is made anew for it unless `same_drawable`, which draws into the one drawn last.
    std::shared_ptr<const gl::CpuImage> draw(VideoRenderer& renderer, std::uint32_t w, std::uint32_t h,
                                             bool checker, bool has_frame, bool same_drawable = false) {
        // Skipping the configuration keeps the size and format of the draw before, so with
        // `same_drawable` the caller must pass the same w and h again: the parameters below are
        // computed from them.
        if (!same_drawable) {
            gl::SurfaceConfiguration config;
            config.format = format_;
            config.width = w;
            config.height = h;
            chain_.configure(device_, config);
        }
        renderer.write_params(*device_, {w, h});
        auto drawable = chain_.acquire();
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded here and the null result ends the draw.
        EXPECT_TRUE(drawable);
        if (!drawable) return nullptr;
        renderer.render(*device_, *device_, *drawable, checker, has_frame);
        return queue_->take_oldest();
    }

    static Rgb at(const gl::CpuImage& image, std::uint32_t x, std::uint32_t y) {
        // The read-back has four bytes per pixel in the order blue, green, red, with rows packed
        // from the top, hence the swapped indices.
        const std::size_t i = (std::size_t{y} * image.width + x) * 4;
        return {image.bgrx[i + 2], image.bgrx[i + 1], image.bgrx[i]};
    }

    std::shared_ptr<gl::GlContext> device_;
    TextureFormat format_ = TextureFormat::Rgba8UnormSrgb;
    std::shared_ptr<gl::PresentQueue> queue_ = std::make_shared<gl::PresentQueue>(2);
    // Initialised from `queue_`, so it must stay declared after it.
    gl::DrawableChain chain_{queue_, nullptr};
};

TEST_F(VideoRendererTest, Nv12IsConvertedWithRangeAndDrawableEncoding) {
    struct Case {
        TextureFormat format;
        bool full_range;
        std::uint8_t y;
        int expected;
    } cases[] = {
        {TextureFormat::Rgba8UnormSrgb, false, 16, 0},
        {TextureFormat::Rgba8UnormSrgb, false, 235, 255},
        {TextureFormat::Rgba8Unorm, false, 16, 0},
        {TextureFormat::Rgba8Unorm, false, 235, 255},
        // Mid grey reaches the display unchanged on both drawables: the YUV conversion gives
        // sRGB-encoded values, which the sRGB drawable stores without encoding them again.
        {TextureFormat::Rgba8UnormSrgb, true, 128, 128},
        {TextureFormat::Rgba8Unorm, true, 128, 128},
    };
    // The drawable format is fixed when a renderer is created, so each case makes its own.
    for (const auto& c : cases) {
        auto renderer = make(c.format, true, 4, 4);
        ASSERT_TRUE(renderer);
        renderer->upload(*device_, nv12_frame(4, 4, c.y, 128, 128, c.full_range), 4, 4);
        auto image = draw(*renderer, 4, 4, false, true);
        ASSERT_TRUE(image);
        // The tolerance of 1 is needed because chroma 128 lies half a step above the shader's
        // neutral 0.5, which is 127.5. With BT.709 at full range that lifts blue by 2 x (1 -
        // 0.0722) x 0.5 = 0.93, so luma 128 is stored as 129.
        expect_near(at(*image, 1, 1), {c.expected, c.expected, c.expected}, 1, "centre");
    }
}

TEST_F(VideoRendererTest, PictureIsTopDownBetweenBlackBars) {
    auto renderer = make(TextureFormat::Rgba8Unorm, false, 4, 4);
    ASSERT_TRUE(renderer);
    // Top half red, bottom half blue, in an 4 x 8 drawable: bars of two rows above and below.
    renderer->upload(*device_, rgba_frame(4, 4, [](auto, auto y) {
        return y < 2 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
    }), 4, 4);
    auto image = draw(*renderer, 4, 8, false, true);
    ASSERT_TRUE(image);
    // The bars are a constant black in the shader, so no rounding is allowed for.
    expect_near(at(*image, 2, 0), {0, 0, 0}, 0, "top bar");
    // The frame's first row is red, so a picture drawn upside down would show blue here.
    expect_near(at(*image, 2, 2), {255, 0, 0}, 1, "first picture row");
    expect_near(at(*image, 2, 5), {0, 0, 255}, 1, "last picture row");
    expect_near(at(*image, 2, 7), {0, 0, 0}, 0, "bottom bar");
}

TEST_F(VideoRendererTest, EveryPixelOfTheVideoAreaIsDrawnWhateverTheDrawableBefore) {
    auto renderer = make(TextureFormat::Rgba8Unorm, false, 4, 4);
    ASSERT_TRUE(renderer);
    renderer->upload(*device_, rgba_frame(4, 4, [](auto, auto) { return std::array<std::uint8_t, 4>{255, 0, 0, 255}; }), 4, 4);
    // Bars whose edges run through the middle of rows 1 and 5 (whose centres lie on the edges
    // and may fall either way): rows 2 to 4 are picture, rows 0 and 6 black.
    auto bars = draw(*renderer, 4, 7, false, true);
    ASSERT_TRUE(bars);
    const char* rows[] = {"row 0", "row 1", "row 2", "row 3", "row 4", "row 5", "row 6"};
    // Rows 1 and 5 are left out because either colour is right for them.
    for (std::uint32_t y : {0u, 2u, 3u, 4u, 6u})
        expect_near(at(*bars, 2, y), y == 0 || y == 6 ? Rgb{0, 0, 0} : Rgb{255, 0, 0}, 1, rows[y]);
    // Then a wider drawable: bars left and right, the whole height is picture.
    auto sides = draw(*renderer, 8, 4, false, true);
    ASSERT_TRUE(sides);
    for (std::uint32_t x = 0; x < 8; ++x)
        for (std::uint32_t y = 0; y < 4; ++y)
            expect_near(at(*sides, x, y), x < 2 || x >= 6 ? Rgb{0, 0, 0} : Rgb{255, 0, 0}, 1, "8 x 4");
}

TEST_F(VideoRendererTest, CheckerboardStartsDarkAtTheDrawableCorner) {
    auto renderer = make(TextureFormat::Rgba8UnormSrgb, false, 48, 32);
    ASSERT_TRUE(renderer);
    // The drawable has the renderer's own size, so the video area fills it and no bar hides a
    // cell.
    auto image = draw(*renderer, 48, 32, true, false);  // no frame yet: the checkerboard alone
    ASSERT_TRUE(image);
    // The shader gives the checkerboard's shades as linear values and this drawable encodes them
    // when storing, so the expected bytes are encoded too.
    const Rgb dark{srgb_encoded(0.55), srgb_encoded(0.55), srgb_encoded(0.58)};
    const Rgb light{srgb_encoded(0.82), srgb_encoded(0.82), srgb_encoded(0.84)};
    // Cells are 16 pixels wide and dark where their column and row add up to an even number: (15,
    // 15) is in cell 0, 0 and dark, (16, 0) in cell 1, 0 and light, (16, 16) in cell 1, 1 and dark
    // again.
    expect_near(at(*image, 0, 0), dark, 1, "(0, 0)");
    expect_near(at(*image, 15, 15), dark, 1, "(15, 15)");
    expect_near(at(*image, 16, 0), light, 1, "(16, 0)");
    expect_near(at(*image, 31, 0), light, 1, "(31, 0)");
    expect_near(at(*image, 0, 16), light, 1, "(0, 16)");
    expect_near(at(*image, 16, 16), dark, 1, "(16, 16)");
}

TEST_F(VideoRendererTest, HalfTransparentVideoIsBlendedOverTheCheckerboard) {
    auto renderer = make(TextureFormat::Rgba8Unorm, false, 32, 32);
    ASSERT_TRUE(renderer);
    renderer->upload(*device_, rgba_frame(32, 32, [](auto, auto) { return std::array<std::uint8_t, 4>{255, 0, 0, 128}; }),
                     32, 32);
    auto image = draw(*renderer, 32, 32, true, true);
    ASSERT_TRUE(image);
    const double a = 128.0 / 255.0;
    // The source colour is weighted by its alpha here, so the frame's bytes are not premultiplied.
    // The drawable is not sRGB, so the mix is made on the stored values: red over a dark cell is
    // (0.502 + 0.55 x 0.498) x 255 = 198.
    auto over = [a](double src, double dst) { return static_cast<int>(std::lround((src * a + dst * (1 - a)) * 255)); };
    expect_near(at(*image, 4, 4), {over(1, 0.55), over(0, 0.55), over(0, 0.58)}, 2, "over dark cell");
    expect_near(at(*image, 20, 4), {over(1, 0.82), over(0, 0.82), over(0, 0.84)}, 2, "over light cell");
}

// A source without alpha is drawn without blending: its pixels are the same as when blended.
TEST_F(VideoRendererTest, OpaqueSourceGivesTheBlendedPixelsWithoutBlending) {
    // With alpha 255 blending gives the source itself, so both renderers must agree. The gradients
    // stay within a byte, at most 39 x 6 = 234 and 23 x 10 = 230, and make a shifted or
    // differently scaled picture visible.
    const auto frame = rgba_frame(40, 24, [](auto x, auto y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 10), 77, 255};
    });
    for (TextureFormat format : {TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8Unorm}) {
        std::vector<std::uint8_t> pictures[2];
        for (bool has_alpha : {true, false}) {
            auto renderer = make(format, false, 40, 24, has_alpha);
            ASSERT_TRUE(renderer);
            renderer->upload(*device_, frame, 40, 24);
            auto image = draw(*renderer, 64, 48, true, true);  // scaled, over the checkerboard
            ASSERT_TRUE(image);
            // Slot 0 holds the blended picture and slot 1 the one drawn without blending.
            pictures[has_alpha ? 0 : 1] = image->bgrx;
        }
        EXPECT_TRUE(pictures[0] == pictures[1]) << (format == TextureFormat::Rgba8Unorm ? "linear" : "sRGB");
    }
}

// A draw leaves no trace of the one before it in the same drawable, whether its video area
// covers the whole drawable or leaves bars, with and without alpha and the checkerboard: the
// third draw of a frame, after another frame, is the first draw's picture.
TEST_F(VideoRendererTest, DrawingAgainIntoTheSameDrawableLeavesNoTraceOfTheDrawBefore) {
    // The frame is 16:9, so 64 x 36 is filled completely, 64 x 48 leaves bars of 6 rows, and 48 x
    // 36 leaves bars of 4.5 rows, whose edges cut through a row of pixels.
    struct Case {
        const char* name;
        bool has_alpha;
        bool checker;
        std::uint32_t w, h;  // the drawable; the frame is 32 x 18
    } cases[] = {
        {"opaque, whole drawable", false, false, 64, 36},
        {"opaque, bars", false, false, 64, 48},
        {"alpha, whole drawable", true, false, 64, 36},
        {"alpha over the checkerboard, whole drawable", true, true, 64, 36},
        {"alpha, bars", true, false, 48, 36},
    };
    // Alpha 128 lets remains of an earlier draw show through a blended one. The shade tells the
    // two frames apart, and the gradients fit a byte: 31 x 7 is 217 and 17 x 13 is 221.
    auto frame = [](std::uint8_t shade) {
        return rgba_frame(32, 18, [shade](auto x, auto y) {
            return std::array<std::uint8_t, 4>{shade, static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 13), 128};
        });
    };
    for (TextureFormat format : {TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8Unorm}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (format == TextureFormat::Rgba8Unorm ? ", linear" : ", sRGB"));
            auto renderer = make(format, false, 32, 18, c.has_alpha);
            ASSERT_TRUE(renderer);
            renderer->upload(*device_, frame(40), 32, 18);
            // This draw configures the drawable; the two after it pass `same_drawable` and so draw
            // over what is already there.
            auto first = draw(*renderer, c.w, c.h, c.checker, true);
            renderer->upload(*device_, frame(250), 32, 18);
            auto other = draw(*renderer, c.w, c.h, c.checker, true, true);
            renderer->upload(*device_, frame(40), 32, 18);
            auto again = draw(*renderer, c.w, c.h, c.checker, true, true);
            ASSERT_TRUE(first && other && again);
            // Without this check the last comparison would also pass if the later draws had
            // changed nothing at all.
            EXPECT_FALSE(other->bgrx == first->bgrx) << "the second frame was not drawn";
            EXPECT_TRUE(again->bgrx == first->bgrx);
        }
    }
}

// Readying the first draw presents nothing and leaves no GL state behind: the draws after it are
// the draws without it, on both drawable kinds and with the checkerboard.
TEST_F(VideoRendererTest, PreparingTheFirstDrawShowsNothingAndChangesNoLaterPixel) {
    // Alpha 140 keeps blending in play, so a blend state left changed by the preparation would
    // alter the picture.
    const auto frame = rgba_frame(40, 24, [](auto x, auto y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 10), 77, 140};
    });
    for (TextureFormat format : {TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8Unorm}) {
        std::vector<std::uint8_t> pictures[2];
        for (bool prepared : {false, true}) {
            auto renderer = make(format, false, 40, 24);
            ASSERT_TRUE(renderer);
            if (prepared) {
                // Called before any upload, so preparing must work without a frame.
                renderer->prepare(*device_);
                EXPECT_EQ(queue_->take_oldest(), nullptr) << "prepare presented a picture";
            }
            renderer->upload(*device_, frame, 40, 24);
            auto image = draw(*renderer, 64, 48, true, true);
            ASSERT_TRUE(image);
            pictures[prepared ? 1 : 0] = image->bgrx;
        }
        EXPECT_TRUE(pictures[0] == pictures[1]) << (format == TextureFormat::Rgba8Unorm ? "linear" : "sRGB");
    }
}

TEST_F(VideoRendererTest, UnusableLumaPlaneKeepsTheOldLumaWhileChromaUpdates) {
    struct Case {
        const char* name;
        std::function<void(FrameData::Nv12&)> spoil;
    } cases[] = {
        {"one byte short", [](FrameData::Nv12& p) { p.y.pop_back(); }},
        {"stride below the width", [](FrameData::Nv12& p) { p.y_stride = 3; }},
    };
    // The helper's luma stride is 7, so the plane has 28 bytes. With 27 the picture's own bytes
    // are still there, as the last row ends at 3 x 7 + 4 = 25, yet the plane is refused: it must
    // hold the full stride times height.
    for (const auto& c : cases) {
        auto renderer = make(TextureFormat::Rgba8Unorm, true, 4, 4);
        ASSERT_TRUE(renderer);
        renderer->upload(*device_, nv12_frame(4, 4, 235, 128, 128), 4, 4);  // white
        FrameData next = nv12_frame(4, 4, 16, 128, 240);                    // dark red, if its luma landed
        c.spoil(std::get<FrameData::Nv12>(next.form));
        renderer->upload(*device_, next, 4, 4);
        auto image = draw(*renderer, 4, 4, false, true);
        ASSERT_TRUE(image);
        // Luma 235 with V 240 gives red 1.79, held at 1, and green 0.76, about 195. Had the new
        // luma of 16 landed, red would be about 202 and green 0; had the chroma not been updated,
        // green would have stayed near 255.
        const Rgb got = at(*image, 1, 1);
        // White luma with a strong red chroma: red saturates, green drops, blue stays high.
        EXPECT_EQ(got.r, 255) << c.name;
        EXPECT_GT(got.g, 150) << c.name;
        EXPECT_LT(got.g, 230) << c.name;
        EXPECT_GT(got.b, 240) << c.name;
    }
}

TEST_F(VideoRendererTest, OddNv12SizeUsesChromaRoundedUp) {
    // Both sides are odd, so the chroma plane is 961 x 541 and its last column and row each serve
    // a single luma column or row.
    const std::uint32_t w = 1921;
    const std::uint32_t h = 1081;
    auto renderer = make(TextureFormat::Rgba8Unorm, true, w, h);
    ASSERT_TRUE(renderer);
    FrameData frame = nv12_frame(w, h, 128, 128, 128, true);
    auto& planes = std::get<FrameData::Nv12>(frame.form);
    // Only the last chroma row (row 540) and column (960) carry red.
    for (std::uint32_t x = 0; x < 961; ++x) planes.uv[std::size_t{540} * planes.uv_stride + x * 2 + 1] = 255;
    // The added 1 picks the V byte of each pair; U stays neutral at 128.
    for (std::uint32_t y = 0; y < 541; ++y) planes.uv[std::size_t{y} * planes.uv_stride + 960 * 2 + 1] = 255;
    renderer->upload(*device_, frame, w, h);
    auto image = draw(*renderer, w, h, false, true);
    ASSERT_TRUE(image);
    // Chroma rounded down would lose the red samples and leave this corner grey. Luma 128 with V
    // 255 gives red above 1, held at 255, and green about 68.
    const Rgb corner = at(*image, w - 1, h - 1);
    EXPECT_GT(corner.r, 220);
    EXPECT_LT(corner.g, 100);
    expect_near(at(*image, w / 2, h / 2), {128, 128, 128}, 1, "centre");
}

TEST_F(VideoRendererTest, FrameOfAnotherSizeNeedsANewRenderer) {
    auto renderer = make(TextureFormat::Rgba8Unorm, false, 4, 4);
    ASSERT_TRUE(renderer);
    const auto red = [](auto, auto) { return std::array<std::uint8_t, 4>{255, 0, 0, 255}; };
    const auto blue = [](auto, auto) { return std::array<std::uint8_t, 4>{0, 0, 255, 255}; };
    renderer->upload(*device_, rgba_frame(4, 4, red), 4, 4);
    // Both sizes have 16 pixels and 64 bytes, so comparing the data's length could not tell them
    // apart: the width and height have to be compared.
    renderer->upload(*device_, rgba_frame(8, 2, blue), 8, 2);  // not this renderer's size: ignored
    auto old_image = draw(*renderer, 8, 8, false, true);
    ASSERT_TRUE(old_image);
    expect_near(at(*old_image, 4, 4), {255, 0, 0}, 1, "old renderer");

    renderer = make(TextureFormat::Rgba8Unorm, false, 8, 2);
    ASSERT_TRUE(renderer);
    renderer->upload(*device_, rgba_frame(8, 2, blue), 8, 2);
    // An 8 x 2 picture in 8 x 8 lies on rows 3 and 4, so row 4 is picture and row 0 is bar.
    auto new_image = draw(*renderer, 8, 8, false, true);
    ASSERT_TRUE(new_image);
    expect_near(at(*new_image, 4, 4), {0, 0, 255}, 1, "new picture");
    expect_near(at(*new_image, 4, 0), {0, 0, 0}, 0, "new bars");
}

TEST_F(VideoRendererTest, FrameBeyondTheTextureLimitIsNeverDrawn) {
    // The limit applies to each side by itself and includes 8192.
    EXPECT_TRUE(fits_texture_limit(8192, 8192));
    EXPECT_FALSE(fits_texture_limit(8193, 16));
    auto renderer = make(TextureFormat::Rgba8Unorm, false, 8193, 2);
    // Creation succeeds even for a size that cannot be drawn; the renderer reports it through
    // within_texture_limit, and upload and draw must still be harmless calls.
    ASSERT_TRUE(renderer);
    EXPECT_FALSE(renderer->within_texture_limit());
    renderer->upload(*device_, rgba_frame(8193, 2, [](auto, auto) { return std::array<std::uint8_t, 4>{255, 255, 255, 255}; }),
                     8193, 2);
    // The draw is told that there is a frame, as after any upload, and the view must be black all
    // the same.
    auto image = draw(*renderer, 64, 64, false, true);
    ASSERT_TRUE(image);
    expect_near(at(*image, 32, 32), {0, 0, 0}, 0, "black view");
}

}  // namespace
}  // namespace kelvoro::renderer
