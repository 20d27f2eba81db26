/*
 * Builds the ffmpeg arguments that convert a source's colours and label the result. The source's
 * tags and height give the matrix and range to read with, while the matrix to write with comes
 * from the output's height alone. The scale options, the tag filter and the tag options each work
 * out that output matrix from the height they are given, so a caller must pass the same height to
 * all three or the labels stop matching the pixels.
 */
#include "video/picture_colour.h"

#include <cmath>

#include "strandel/colour.h"

namespace kelvoro {

namespace {

// The name of a matrix as the scale filter takes it.
const char* scale_matrix_name(strandel::ColorMatrix matrix) {
    switch (matrix) {
        case strandel::ColorMatrix::Bt709: return "bt709";
        case strandel::ColorMatrix::Bt2020: return "bt2020";
        case strandel::ColorMatrix::Bt601: break;
    }
    return "bt601";
}

// The matrix a YUV output of this height is written with: the player's rule for untagged video.
strandel::ColorMatrix output_matrix(std::uint32_t height) {
    return strandel::choose_matrix_named("unknown", static_cast<int>(height));
}

// The tag that names the output's matrix, primaries and transfer alike.
const char* tag_name(strandel::ColorMatrix matrix) {
    return matrix == strandel::ColorMatrix::Bt709 ? "bt709" : "smpte170m";
}

}  // namespace

SourceReading player_reading(const VideoMetadata& source) {
    SourceReading reading;
    reading.matrix = strandel::choose_matrix_named(source.color_space, static_cast<int>(source.height));
    reading.full_range = strandel::is_rgb_pixel_format_named(source.pix_fmt) ||
                         strandel::is_full_range_named(source.pix_fmt, source.color_range);
    return reading;
}

PictureSize written_size(const VideoMetadata& source) {
    // The sign and half turns drop out: -90 and 270 both leave 90 and exchange the sides, 180
    // leaves 0 and does not. The margin below accepts angles less than one degree off, such as
    // 89.5.
    const double turn = std::fmod(std::fabs(source.rotation_degrees), 180.0);
    if (std::fabs(turn - 90.0) < 1.0) return {source.height, source.width};
    return {source.width, source.height};
}

std::string colour_scale_options(const SourceReading& source, OutputPixels output, std::uint32_t output_height) {
    std::string options = std::string("in_color_matrix=") + scale_matrix_name(source.matrix) +
                          ":in_range=" + (source.full_range ? "full" : "limited");
    // RGB values are not written through a YUV matrix, so no output matrix is named.
    if (output == OutputPixels::Rgb) return options + ":out_range=full";
    return options + ":out_color_matrix=" + scale_matrix_name(output_matrix(output_height)) + ":out_range=limited";
}

std::string colour_tag_filter(std::uint32_t output_height) {
    const std::string tag = tag_name(output_matrix(output_height));
    return "setparams=colorspace=" + tag + ":color_primaries=" + tag + ":color_trc=" + tag + ":range=tv";
}

std::vector<std::string> colour_tag_args(std::uint32_t output_height) {
    const std::string tag = tag_name(output_matrix(output_height));
    return {"-colorspace", tag, "-color_primaries", tag, "-color_trc", tag, "-color_range", "tv"};
}

std::vector<std::string> conversion_colour_args(const VideoMetadata& source, OutputPixels output) {
    // The height after turning decides the output matrix: 1920x1080 turned by 90 degrees is
    // written 1080x1920, so 1920 counts here, while the source is still read by its stored height
    // of 1080.
    const std::uint32_t height = written_size(source).height;
    std::string filter = "scale=" + colour_scale_options(player_reading(source), output, height);
    if (output == OutputPixels::Rgb) return {"-vf", filter};
    // The tag filter comes after the scale, so it labels the converted frames.
    std::vector<std::string> args = {"-vf", filter + "," + colour_tag_filter(height)};
    for (auto& tag : colour_tag_args(height)) args.push_back(std::move(tag));
    return args;
}

}  // namespace kelvoro
