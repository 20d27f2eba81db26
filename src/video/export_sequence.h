// Export of every video frame of a file as numbered PNG or OpenEXR images into a new
// "{stem}_frames" folder beside it, and the command `export_image_sequence`. The pure helpers
// run on any thread; `export_image_sequence` blocks and runs on a blocking-pool worker.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "core/app_error.h"
#include "core/args.h"
#include "core/command.h"
#include "video/job_runner.h"
#include "video/job_slot.h"

namespace kelvoro {

enum class ImageSequenceFormat : std::uint8_t { Png, Exr };

inline constexpr std::array<std::string_view, 2> kImageSequenceFormatNames = {"png", "exr"};

// "png" or "exr", or {"png": null} / {"exr": null}.
common::Expected<ImageSequenceFormat, std::string> json_to_image_sequence_format(const nlohmann::json& v);

template <>
struct ArgConverter<ImageSequenceFormat> {
    static auto convert(const nlohmann::json& v) { return json_to_image_sequence_format(v); }
};

// The frame files' extension ("png", "exr").
std::string_view image_sequence_extension(ImageSequenceFormat format);

// "{stem}_frames" beside the source; "invalidSourcePath" without a usable stem.
AppResult<std::filesystem::path> image_sequence_output_dir(const std::filesystem::path& source);

// Renames every regular file of `folder` with the extension `extension` to "{stem}_{name}".
// The names are listed first and renamed afterwards, so no file is renamed twice.
AppStatus prefix_sequence_files(const std::filesystem::path& folder, std::string_view stem,
                                std::string_view extension);

// The arguments of the export run, inside its working folder: the canonical source in, read
// through `colour_args` (the conversion's colour arguments for it), "%05d.png" or "%05d.exr"
// out, one image per decoded frame.
std::vector<std::string> export_command_args(const std::string& canonical_source, ImageSequenceFormat format,
                                             const std::vector<std::string>& colour_args);

// Writes the frames into the guard's temporary folder, renames them and moves the folder into
// place. Owns the guard from here on. Blocking; runs on a blocking-pool worker.
AppStatus export_image_sequence(const std::string& source, ImageSequenceFormat format, FfmpegJobGuard guard,
                                const ProgressCallback& progress);

// Command `export_image_sequence`: `requestId` (u64), `srcPath` (text), `format`; answers the
// output folder's path.
asio::awaitable<Answer> export_image_sequence_command(Args args, AppHandle& app);

}  // namespace kelvoro
