// The pixel types the engine hands to its caller: the requested output format, the YUV matrix of
// an NV12 frame, a frame's pixels and one decoded picture. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace strandel {

// The output pixel format a caller asks for.
enum class PixelFormat : std::uint8_t {
    Rgba = 0,  // 8 bits per channel, byte order R, G, B, A
    Nv12 = 1,  // 8-bit luma plane + interleaved U,V plane at half width and half height
};

// "Rgba" or "Nv12".
std::string_view to_string(PixelFormat format);

// The YUV matrix of an NV12 frame.
enum class ColorMatrix : std::uint8_t {
    Bt601 = 0,
    Bt709 = 1,
    Bt2020 = 2,
};

// The pixels of one frame: packed RGBA rows, or NV12 planes with their strides.
struct FrameData {
    // width x height x 4 bytes; row r starts at r x width x 4 (no padding).
    struct Rgba {
        std::vector<std::uint8_t> data;
    };
    // height rows of y_stride bytes, then (height + 1) / 2 rows of uv_stride bytes (U,V pairs).
    struct Nv12 {
        std::vector<std::uint8_t> y;
        std::vector<std::uint8_t> uv;
        std::uint32_t y_stride = 0;
        std::uint32_t uv_stride = 0;
        bool full_range = false;  // true: full (JPEG) range; false: limited range
        ColorMatrix matrix = ColorMatrix::Bt601;
    };

    std::variant<Rgba, Nv12> form;

    PixelFormat format() const { return form.index() == 0 ? PixelFormat::Rgba : PixelFormat::Nv12; }
    const Rgba* rgba() const { return std::get_if<Rgba>(&form); }
    const Nv12* nv12() const { return std::get_if<Nv12>(&form); }
};

// How a decoded picture is shown: the shape of its pixels and the turn its file asks for. A
// point of the shown picture, x and y in [0, 1] from its top-left corner, shows the decoded
// point found by exchanging x and y when `transpose`, then taking 1 - x when `mirror_x` and
// 1 - y when `mirror_y`. The shown picture is width x sample aspect wide and height high,
// those two exchanged when `transpose`.
struct DisplayShape {
    // A pixel's width over its height, in lowest terms: 1/1 for square pixels or when unknown.
    std::uint32_t sample_aspect_num = 1;
    std::uint32_t sample_aspect_den = 1;
    bool transpose = false;
    bool mirror_x = false;
    bool mirror_y = false;
    bool operator==(const DisplayShape&) const = default;
};

// One decoded picture, converted to the requested format at the decoded size.
struct VideoFrame {
    FrameData pixels;
    double pts = 0.0;  // presentation time in seconds from the start of the media
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DisplayShape shape;
};

}  // namespace strandel
