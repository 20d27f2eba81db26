/*
 * Fits the picture into the drawable, fills the shader's parameter block, and turns the fitted
 * region back into whole pixels. The picture's shown size comes first, then one scale for both
 * sides, and the result is kept as shares of the drawable; the YUV constants depend on the colour
 * setup alone. region_pixels must get the surface size the region was computed for, or its box
 * will not match what the shader draws.
 */
#include "renderer/params.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvoro::renderer {
namespace {

struct LumaWeights {
    float kr;
    float kb;
};

LumaWeights weights_of(strandel::ColorMatrix matrix) {
    switch (matrix) {
        case strandel::ColorMatrix::Bt601: return {0.299f, 0.114f};
        case strandel::ColorMatrix::Bt709: return {0.2126f, 0.0722f};
        case strandel::ColorMatrix::Bt2020: return {0.2627f, 0.0593f};
    }
    // Reached for a value outside the enumerators, which is treated as BT.709.
    return {0.2126f, 0.0722f};
}

float at_least_one(std::uint32_t v) { return static_cast<float>(std::max<std::uint32_t>(v, 1)); }

struct ShownSize {
    float width;
    float height;
};

// The picture's size as shown: its width scaled by the sample aspect, then turned.
ShownSize shown_size(PixelSize texture, const strandel::DisplayShape& shape) {
    // 1440 stored pixels at 4:3 are shown 1920 wide; a zero in either term counts as 1.
    const double aspect = static_cast<double>(at_least_one(shape.sample_aspect_num)) /
                          static_cast<double>(at_least_one(shape.sample_aspect_den));
    const auto width = static_cast<float>(static_cast<double>(at_least_one(texture.width)) * aspect);
    const float height = at_least_one(texture.height);
    if (shape.transpose) return {height, width};
    return {width, height};
}

}  // namespace

Params compute_params(PixelSize surface, PixelSize texture, const ColorSetup& color, const strandel::DisplayShape& shape) {
    const float sw = at_least_one(surface.width);
    const float sh = at_least_one(surface.height);
    const ShownSize shown = shown_size(texture, shape);
    const float tw = shown.width;
    const float th = shown.height;
    // The tighter side decides: 1920 x 1080 in 960 x 960 scales by 0.5, so the height share is 540
    // / 960 = 0.5625 and the offset 0.21875.
    const float scale = std::min(sw / tw, sh / th);
    // Rounding may put the tight side's share just above 1; the cap keeps the offset from going
    // negative.
    const float size_x = std::min(tw * scale / sw, 1.0f);
    const float size_y = std::min(th * scale / sh, 1.0f);
    constexpr float epsilon = std::numeric_limits<float>::epsilon();

    Params p;
    p.region = {(1.0f - size_x) * 0.5f, (1.0f - size_y) * 0.5f, std::max(size_x, epsilon), std::max(size_y, epsilon)};
    p.checker = {16.0f, shape.transpose ? 1.0f : 0.0f, shape.mirror_x ? 1.0f : 0.0f, shape.mirror_y ? 1.0f : 0.0f};
    const LumaWeights w = weights_of(color.matrix);
    if (color.full_range) {
        p.yuv0 = {w.kr, w.kb, 0.0f, 1.0f};
        p.yuv1 = {1.0f, 0.0f, 0.0f, 0.0f};
    } else {
        // Limited luma runs from 16 to 235 and chroma spans 224 codes, so luma 235 becomes (235 -
        // 16) / 219 = 1.
        p.yuv0 = {w.kr, w.kb, 16.0f / 255.0f, 255.0f / 219.0f};
        p.yuv1 = {255.0f / 224.0f, 0.0f, 0.0f, 0.0f};
    }
    p.yuv1[1] = color.surface_is_srgb ? 1.0f : 0.0f;
    return p;
}

namespace {

// The pixel edges [first, last) around the span [start, start + length) of a side of `pixels`.
std::pair<std::uint32_t, std::uint32_t> edges(float start, float length, std::uint32_t pixels) {
    const double n = static_cast<double>(pixels);
    const double first = std::clamp(std::floor(static_cast<double>(start) * n), 0.0, n);
    // Held at or above `first`, so the unsigned width and height taken from the edges cannot wrap.
    const double last = std::clamp(std::ceil((static_cast<double>(start) + static_cast<double>(length)) * n), first, n);
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

}  // namespace

PixelBox region_pixels(const std::array<float, 4>& region, PixelSize surface) {
    const auto [left, right] = edges(region[0], region[2], surface.width);
    const auto [top, bottom] = edges(region[1], region[3], surface.height);
    return {left, top, right - left, bottom - top};
}

}  // namespace kelvoro::renderer
