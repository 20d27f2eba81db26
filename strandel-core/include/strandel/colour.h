// How the player reads a picture's values: the YUV matrix and the range it takes from a
// stream's colour tags, else from the picture's height, in AVColorSpace / AVPixelFormat /
// AVColorRange numbering or by the names FFmpeg's tools print. Pure functions; any thread.
#pragma once

#include <string_view>

#include "strandel/frame.h"

namespace strandel {

// The YUV matrix for a colour space (AVColorSpace numbering) and picture height: the tagged
// matrix, else BT.601 below 720 rows and BT.709 from 720 rows.
ColorMatrix choose_matrix(int color_space, int height);

// Whether a decoded picture is full (JPEG) range: a YUVJ pixel format or a JPEG colour range.
bool is_full_range(int pixel_format, int color_range);

// The same two rules for a stream described by names ("bt709", "yuvj420p", "pc"); a name that
// is absent or unknown counts as untagged.
ColorMatrix choose_matrix_named(std::string_view color_space, int height);
bool is_full_range_named(std::string_view pixel_format, std::string_view color_range);

// Whether a pixel format, by name, holds RGB values (no matrix, no range applies to them).
bool is_rgb_pixel_format_named(std::string_view pixel_format);

}  // namespace strandel
