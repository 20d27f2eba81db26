// The 64-byte parameter block of the video shader: where the picture sits in the drawable, the
// checkerboard cell, the picture's turn and the YUV conversion. Computed on the player thread before each draw; a
// plain value, any thread.
#pragma once

#include <array>
#include <cstdint>

#include "strandel/frame.h"

namespace kelvoro::renderer {

struct Params {
    std::array<float, 4> region{};   // uv offset x, y; uv width, height of the video area
    // Cell size in pixels; then the picture's turn, 1 or 0 each: exchange x and y, mirror x,
    // mirror y (strandel::DisplayShape says how a shown point finds its texture point).
    std::array<float, 4> checker{};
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

// The picture of size `texture` shown as `shape` says (its pixels' aspect, its turn), fitted into
// `surface` with its display aspect ratio kept and centred; zero sizes count as 1.
Params compute_params(PixelSize surface, PixelSize texture, const ColorSetup& color,
                      const strandel::DisplayShape& shape = {});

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
