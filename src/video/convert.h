// Conversion of one video file into H.264, ProRes or HAP with ffmpeg: the checks a request
// must pass, the codec arguments of each target, the HAP chunk advice and the commands
// `convert_video` and `recommended_hap_chunks`. The pure functions run on any thread;
// `convert_video` blocks and runs on a blocking-pool worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/args.h"
#include "core/command.h"
#include "video/convert_options.h"
#include "video/encoders.h"
#include "video/job_runner.h"
#include "video/job_slot.h"
#include "video/picture_colour.h"
#include "video/probe.h"

namespace kelvoro {

// 1 up to 1920x1080 pixels, 4 up to 4096x2160, else 8.
std::uint32_t recommended_hap_chunks(std::uint32_t width, std::uint32_t height);

// "sameSourceAndDestination" when both paths name one file: equal canonical paths, equal
// paths as given when either does not resolve, or one device and inode when both exist.
AppStatus ensure_distinct_paths(const std::filesystem::path& source, const std::filesystem::path& destination);

// The largest HAP chunk count the core accepts.
inline constexpr std::uint32_t kMaxHapChunks = 64;

// The codec arguments of the target: video and audio codec, profile or quality, and the HAP
// chunk count. "encoderMissing" for H.264 without a backend, "chunksOutOfRange" for a HAP
// chunk count of 0 or above 64 (the count is ignored by the other targets).
AppResult<std::vector<std::string>> format_video_args(const ConvertOptions& options,
                                                      std::optional<H264Backend> backend);

// Whether the target's frames hold YUV (H.264, ProRes) or RGB (the HAP family) values.
OutputPixels output_pixels(OutputFormat format);

// The codec arguments of the target (`format_video_args`), then the colour arguments for the
// source (`conversion_colour_args`).
AppResult<std::vector<std::string>> conversion_output_args(const ConvertOptions& options,
                                                           std::optional<H264Backend> backend,
                                                           const VideoMetadata& source);

// A size the format's encoder cannot take, refused before ffmpeg runs: "convertFailed" with a
// detail that names the rule and the size. HAP needs a width and a height divisible by 4, H.264
// (4:2:0) even ones; ProRes takes any size. Nothing is padded or scaled instead.
AppStatus ensure_size_accepted(OutputFormat format, std::uint32_t width, std::uint32_t height);

// The whole argument vector of a conversion before the runner's progress arguments:
// -y -i SOURCE -map 0:v:0 -map 0:a? CODEC-ARGS OUTPUT. The container follows OUTPUT's extension;
// a conversion adds the colour arguments for its source to CODEC-ARGS.
std::vector<std::string> convert_command_args(const std::string& source, const std::vector<std::string>& codec_args,
                                              const std::string& output);

// Checks the request, converts into the guard's hidden partial file and moves it into place.
// Owns the guard from here on. Blocking; runs on a blocking-pool worker.
AppStatus convert_video(const std::string& source, const std::string& destination, const ConvertOptions& options,
                        FfmpegJobGuard guard, const ProgressCallback& progress);

// Command `convert_video`: `requestId` (u64), `srcPath`, `destPath` (text), `options`;
// answers null once the converted file is in place.
asio::awaitable<Answer> convert_video_command(Args args, AppHandle& app);

// Command `recommended_hap_chunks`: `width`, `height` (u32); answered at once.
Answer recommended_hap_chunks_command(const Args& args, AppHandle& app);

}  // namespace kelvoro
