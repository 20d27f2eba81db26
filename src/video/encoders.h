// Which encoders the ffmpeg program offers: its encoder listing, the choice of H.264 encoder
// (a hardware encoder only after a one-frame test encode works, else libx264), the
// availability of the three target families, and the command `check_encoders`. Nothing is
// cached: every call runs ffmpeg again. Stateless; the blocking calls belong on a blocking
// worker; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/args.h"
#include "core/command.h"
#include "video/child_process.h"
#include "video/convert_options.h"

namespace kelvoro {

enum class H264Backend { VideoToolbox, MediaFoundation, Libx264 };

// The encoder's name in ffmpeg ("h264_videotoolbox", "h264_mf", "libx264").
std::string_view h264_encoder_name(H264Backend backend);

struct EncoderAvailability {
    bool h264 = false;
    bool pro_res = false;
    bool hap = false;
    std::optional<H264Backend> h264_backend;  // not sent to the page
    // {"h264", "proRes", "hap"}
    nlohmann::ordered_json to_json() const;
};

// The text of `ffmpeg -hide_banner -encoders`. Blocking.
AppResult<std::string> ffmpeg_encoder_listing(const std::filesystem::path& ffmpeg, const CollectLimits& limits = {});

// Whether a line of the listing (past its header) names the encoder as its second word.
bool encoder_listing_contains(std::string_view listing, std::string_view name);

// The H.264 encoder to use; the hardware encoder only when listed and a test encode works.
// Blocking.
std::optional<H264Backend> select_h264_backend(const std::filesystem::path& ffmpeg, std::string_view listing);

// Locates ffmpeg, lists its encoders and chooses the H.264 encoder. Blocking.
AppResult<EncoderAvailability> list_encoder_availability();

// "encoderMissing" with the family's name when the format's family is not available.
AppStatus ensure_format_supported(OutputFormat format, const EncoderAvailability& availability);

// Command `check_encoders`: no arguments; answers the availability.
asio::awaitable<Answer> check_encoders_command(Args args, AppHandle& app);

}  // namespace kelvoro
