// Probing a video file with ffprobe into a `VideoMetadata`, the small pure helpers around it,
// and `probe_for_preview`, which runs a probe on the blocking pool for a command task.
// `probe_video` blocks and belongs on a blocking worker; the helpers are pure; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/command.h"
#include "video/child_process.h"

namespace kelvoro {

struct VideoMetadata {
    std::string codec_name = "unknown";
    std::string container = "unknown";
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0;
    double duration_secs = 0;
    std::uint64_t file_size_bytes = 0;
    std::string pix_fmt = "unknown";
    bool has_alpha = false;
    // For the conversions, not in the JSON form: the stream's colour tags as ffprobe names them
    // ("unknown" when absent) and the turn its display matrix asks for, in degrees
    // counter-clockwise.
    std::string color_space = "unknown";
    std::string color_range = "unknown";
    double rotation_degrees = 0;

    // {"codecName", "container", "width", "height", "fps", "durationSecs", "fileSizeBytes",
    // "pixFmt", "hasAlpha"} in this order.
    // The same members as the core's JSON value (whose objects keep keys sorted by name).
    nlohmann::ordered_json to_json() const;

    bool operator==(const VideoMetadata&) const = default;
};

// Describes the file at `path` by running ffprobe on it; an ffprobe that runs past the
// bound of `limits` is killed and the probe fails as one that could not run. Blocking.
AppResult<VideoMetadata> probe_video(const std::filesystem::path& path, const CollectLimits& limits = {});

// Turns ffprobe's JSON report into metadata; `path` supplies the file size when the report
// has none.
AppResult<VideoMetadata> metadata_from_report(std::string_view report_text, const std::filesystem::path& path);

// "30000/1001" → 29.97..., "25" → 25; none for an unreadable piece or a zero denominator.
std::optional<double> parse_fraction(std::string_view text);

// Whether a pixel format (by name, any letter case) carries alpha.
bool pix_fmt_has_alpha(std::string_view pix_fmt);

// Whether the platform web view plays the file as it is: H.264 in 4:2:0 in mov or mp4.
bool is_directly_playable(std::string_view codec_name, std::string_view pix_fmt, std::string_view container);

// Runs `probe_video` on the blocking pool of `app` and awaits it; for command tasks.
asio::awaitable<AppResult<VideoMetadata>> probe_for_preview(AppHandle& app, std::string path);

}  // namespace kelvoro
