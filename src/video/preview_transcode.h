// The preview proxy transcode: one ffmpeg run that turns a source into a small H.264 MP4 the
// web view can play (fitted inside 1920 × 1920, even sizes, index at the front), optionally
// cut to its first seconds, for a job reserved in a tab's preview registry. A session change
// of the tab cancels it at any step. `transcode_preview_inner` blocks until ffmpeg has ended
// and runs on a blocking-pool worker; the argument builders are pure; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "video/encoders.h"
#include "video/picture_colour.h"
#include "video/preview_registry.h"

namespace kelvoro {

// Fits the picture inside 1920 × 1920 without enlarging it, keeps its aspect, makes both
// sizes even.
inline constexpr std::string_view kPreviewScaleFilter =
    "scale=w=min(1920\\,iw):h=min(1920\\,ih):force_original_aspect_ratio=decrease:force_divisible_by=2";

// The longest side the preview's filter fits the picture into.
inline constexpr std::uint32_t kPreviewMaxSide = 1920;

// The height of the preview of a picture of this size (as ffmpeg writes it, turned), as the
// scale filter above fits it: the height at the fitted width to the nearest pixel, at most
// the fitted height, made even.
std::uint32_t preview_height(PictureSize source);

// The preview's filter for a source: the scale filter above, which also reads the source's
// colours as the player does and writes the matrix for the preview's height, then the filter
// that tags its frames with that matrix.
std::string preview_filter(const VideoMetadata& source);

// The encoder arguments of a preview for each H.264 encoder.
std::vector<std::string> preview_encoder_args(H264Backend backend);

// A time limit as the shortest plain decimal that reads back as the same number (3.0 → "3",
// 0.5 → "0.5", never an exponent).
std::string plain_decimal(double value);

// The ffmpeg arguments (after the program) of one preview run: `source_argument` is the
// source as ffmpeg must read it, `output` the proxy file, `source` the source's probe (for the
// preview's filter and the colour tags after the encoder arguments).
std::vector<std::string> preview_transcode_args(const std::string& source_argument, std::optional<double> limit_secs,
                                                H264Backend backend, const std::string& output,
                                                const VideoMetadata& source);

// Runs ffmpeg for the guard's job from `source` (probed as `source_metadata`) into the guard's
// file, cut to `limit_secs` when given. "previewCancelled" when the job was cancelled before or
// while it ran.
AppStatus transcode_preview_inner(const std::filesystem::path& source, PreviewJobGuard& guard,
                                  std::optional<double> limit_secs, const VideoMetadata& source_metadata);

}  // namespace kelvoro
