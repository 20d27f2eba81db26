// The colours of a conversion: the source is read with the matrix and range the player uses
// (its tags, else the player's rule by height), and a YUV output is written with the matrix the
// player's rule gives for the output's height and tagged with it (matrix, primaries, transfer,
// range), so that every player reads it as written. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strandel/frame.h"
#include "video/probe.h"

namespace kelvoro {

// How the player reads the source's values.
struct SourceReading {
    strandel::ColorMatrix matrix = strandel::ColorMatrix::Bt601;
    bool full_range = false;  // RGB sources count as full range
};

SourceReading player_reading(const VideoMetadata& source);

// What the output's pictures hold.
enum class OutputPixels { Yuv, Rgb };

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size of what ffmpeg writes from the source unscaled: width and height exchanged when the
// source's display matrix turns it a quarter turn (ffmpeg turns what it writes).
PictureSize written_size(const VideoMetadata& source);

// The colour options of a scale filter, without the filter's name:
// "in_color_matrix=M:in_range=R:out_color_matrix=M:out_range=limited" for a YUV output of the
// given height, "in_color_matrix=M:in_range=R:out_range=full" for an RGB output.
std::string colour_scale_options(const SourceReading& source, OutputPixels output, std::uint32_t output_height);

// The filter that tags a YUV output's frames with the matrix chosen for its height
// ("setparams=colorspace=...:color_primaries=...:color_trc=...:range=tv"): some encoders write
// the frames' tags rather than the output options.
std::string colour_tag_filter(std::uint32_t output_height);

// The output options that tag a YUV output the same way.
std::vector<std::string> colour_tag_args(std::uint32_t output_height);

// The arguments of a conversion that writes the source unscaled: "-vf" with the scale filter (and
// the tag filter for YUV), then the tag options for YUV.
std::vector<std::string> conversion_colour_args(const VideoMetadata& source, OutputPixels output);

}  // namespace kelvoro
