// The 64-byte parameter block of the video shader: where the picture sits in the drawable, the
// checkerboard cell and the YUV conversion. Computed on the player thread before each draw; a
// plain value, any thread.
#pragma once

#include <array>
#include <cstdint>

#include "strandel/frame.h"

namespace kelvoro::renderer {

struct Params {
    std::array<float, 4> region{};   // uv offset x, y; uv width, height of the video area
    std::array<float, 4> checker{};  // cell size in pixels, 0, 0, 0
    std::array<float, 4> yuv0{};     // kr, kb, Y offset, Y scale
    std::array<float, 4> yuv1{};     // UV scale, 1 when the drawable is sRGB, 0, 0
    bool operator==(const Params&) const = default;
};
static_assert(sizeof(Params) == 64, "the shader's uniform block is 64 bytes");

struct PixelSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};

struct ColorSetup {
    strandel::ColorMatrix matrix = strandel::ColorMatrix::Bt709;
    bool full_range = false;
    bool surface_is_srgb = false;
};

// The picture of size `texture` fitted into `surface` with its aspect ratio kept and centred;
// zero sizes count as 1.
Params compute_params(PixelSize surface, PixelSize texture, const ColorSetup& color);

// A box of pixels, left and top first (drawables store their top row first).
struct PixelBox {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelBox&) const = default;
};

// The pixels of a `surface`-sized drawable whose centres may lie in the video area of `region`
// (rounded outwards, inside the drawable): every pixel outside it is letterbox black, so a
// draw need not shade it.
PixelBox region_pixels(const std::array<float, 4>& region, PixelSize surface);

}  // namespace kelvoro::renderer
