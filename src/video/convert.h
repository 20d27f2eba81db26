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

#include "core/app_error.h"
#include "video/convert_options.h"

namespace kelvoro {

// 1 up to 1920x1080 pixels, 4 up to 4096x2160, else 8.
std::uint32_t recommended_hap_chunks(std::uint32_t width, std::uint32_t height);

// "sameSourceAndDestination" when both paths name one file: equal canonical paths, equal
// paths as given when either does not resolve, or one device and inode when both exist.
AppStatus ensure_distinct_paths(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace kelvoro
