/*
 * Writes the frames of a video as numbered image files in a folder beside the source. The command
 * derives the folder from the source path, reserves a guard for it and runs the export on a
 * blocking worker. ffmpeg writes bare numbers into the guard's partial folder, and a hook that
 * runs before the commit puts the source's stem in front of each name. Progress is counted against
 * the frames expected from the probe.
 */
#include "video/export_sequence.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "video/paths.h"
#include "video/picture_colour.h"
#include "video/probe.h"
#include "video/tool_input.h"
#include "video/tool_location.h"
#include "video/text_parse.h"

namespace kelvoro {

namespace fs = std::filesystem;

common::Expected<ImageSequenceFormat, std::string> json_to_image_sequence_format(const nlohmann::json& v) {
    static const std::vector<std::string_view> names(kImageSequenceFormatNames.begin(),
                                                     kImageSequenceFormatNames.end());
    // The index becomes the enum value, so the name table has to keep the enum's order.
    // image_sequence_extension reads the same table, so a format's JSON name is also its file
    // extension.
    auto index = json_to_enum_index(v, names, "ImageSequenceFormat");
    if (!index) return common::unexpected(index.error());
    return static_cast<ImageSequenceFormat>(*index);
}

std::string_view image_sequence_extension(ImageSequenceFormat format) {
    return kImageSequenceFormatNames[static_cast<std::size_t>(format)];
}

namespace {

AppResult<std::string> usable_stem(const fs::path& source) {
    auto stem = file_stem(source);
    // The stem goes into the folder name and each frame name, so an empty one or one that is not
    // UTF-8 is refused.
    if (!stem || stem->empty() || !is_valid_utf8(*stem)) return fail(ErrorCode::InvalidSourcePath);
    return *stem;
}

AppError listing_failed(const std::error_code& ec) {
    return AppError::internal("could not read the image sequence output: " + ec.message());
}

// The names of the frame files, taken before anything is renamed.
AppResult<std::vector<fs::path>> list_frame_files(const fs::path& folder, std::string_view extension) {
    std::vector<fs::path> frames;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(listing_failed(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(listing_failed(ec));
        // A separate error code, so that an entry that cannot be examined is skipped without
        // ending the walk.
        std::error_code type_ec;
        if (!fs::is_regular_file(it->path(), type_ec)) continue;
        auto name = it->path().filename().native();
        auto ext = name_extension(name);
        // The match is exact and case-sensitive: with "exr", "00001.exr" is kept and "00001.EXR"
        // is left alone.
        if (!ext || !is_valid_utf8(*ext) || *ext != extension) continue;
        frames.push_back(it->path());
    }
    // A failed advance can also end the loop; without this check a partial list would pass as
    // complete.
    if (ec) return fail(listing_failed(ec));
    return frames;
}

}  // namespace

AppResult<fs::path> image_sequence_output_dir(const fs::path& source) {
    auto stem = usable_stem(source);
    if (!stem) return fail(stem.error());
    // For example, "/media/clip.mov" gives "/media/clip_frames".
    return parent_or_current(source) / (*stem + "_frames");
}

AppStatus prefix_sequence_files(const fs::path& folder, std::string_view stem, std::string_view extension) {
    auto frames = list_frame_files(folder, extension);
    if (!frames) return fail(frames.error());
    for (const auto& frame : *frames) {
        const std::string name = frame.filename().native();
        if (!is_valid_utf8(name)) return fail(ErrorCode::InvalidSourcePath);
        std::error_code ec;
        // With the stem "clip", "00001.exr" becomes "clip_00001.exr". Renaming during the walk
        // could bring up the new name as another entry and prefix it twice, hence the list taken
        // first.
        fs::rename(frame, folder / (std::string(stem) + "_" + name), ec);
        if (ec) return fail(AppError::internal("could not finalise the image sequence file name: " + ec.message()));
    }
    return common::Unit{};
}


namespace {

std::vector<std::string> format_args(ImageSequenceFormat format) {
    // EXR is given 32-bit float planes with alpha; other formats get 8-bit RGBA and leave the
    // encoder to ffmpeg, which picks it by the file extension.
    if (format == ImageSequenceFormat::Exr) return {"-pix_fmt", "gbrapf32le", "-c:v", "exr"};
    return {"-pix_fmt", "rgba"};
}

// fps x duration from the probe; a value that is not a number counts as 0.
double expected_frame_total(const VideoMetadata& metadata) {
    auto non_negative = [](double v) { return std::isnan(v) ? 0.0 : std::max(v, 0.0); };
    double total = non_negative(metadata.fps) * non_negative(metadata.duration_secs);
    // An infinite rate times a duration of 0 is not a number, so the product is tested again.
    // Ordinary input, 25 fps and 4 s, gives 100.
    return std::isnan(total) ? 0.0 : total;
}

// ffmpeg works inside the partial folder, where a relative source path would not resolve.
AppResult<std::string> canonical_source_text(const fs::path& source) {
    std::error_code ec;
    auto canonical = fs::canonical(source, ec);
    if (ec) return fail(AppError::internal("could not resolve the source path: " + ec.message()));
    if (!is_valid_utf8(canonical.native())) return fail(ErrorCode::InvalidSourcePath);
    return canonical.native();
}

}  // namespace

std::vector<std::string> export_command_args(const std::string& canonical_source, ImageSequenceFormat format,
                                             const std::vector<std::string>& colour_args) {
    // passthrough writes each decoded frame once, with none repeated or dropped to hold a steady
    // rate.
    std::vector<std::string> args = {"-y", "-i", tool_file_argument(canonical_source), "-map", "0:v:0", "-fps_mode", "passthrough"};
    args.insert(args.end(), colour_args.begin(), colour_args.end());
    auto extra = format_args(format);
    args.insert(args.end(), extra.begin(), extra.end());
    // The stem stays out of the pattern, where a percent sign in it would be read as a format.
    // Numbers are padded to five digits: 00001, 00002.
    args.push_back("%05d." + std::string(image_sequence_extension(format)));
    return args;
}

AppStatus export_image_sequence(const std::string& source, ImageSequenceFormat format, FfmpegJobGuard guard,
                                const ProgressCallback& progress) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail(ErrorCode::FileNotFound);
    auto input_format = tool_input_format(source, ErrorCode::SequenceExportFailed);
    if (!input_format) return fail(input_format.error());
    auto metadata = probe_video(source);
    if (!metadata) return fail(metadata.error());
    auto ffmpeg = require_bin("ffmpeg");
    if (!ffmpeg) return fail(ffmpeg.error());
    auto stem = usable_stem(source);
    if (!stem) return fail(stem.error());
    auto canonical = canonical_source_text(source);
    if (!canonical) return fail(canonical.error());

    // Copied out, because the guard is moved into the run while the hook still needs the folder.
    const fs::path folder = guard.partial_path();
    FfmpegRun run{*ffmpeg,
                  with_input_format(export_command_args(*canonical, format,
                                                        conversion_colour_args(*metadata, OutputPixels::Rgb)),
                                    *input_format),
                  folder};
    JobVariant variant;
    variant.kind = JobKind::SequenceExport;
    variant.total = expected_frame_total(*metadata);
    variant.failure = ErrorCode::SequenceExportFailed;
    variant.before_commit = [folder, stem = *stem, extension = std::string(image_sequence_extension(format))] {
        return prefix_sequence_files(folder, stem, extension);
    };
    return run_ffmpeg_variant(std::move(run), std::move(guard), variant, progress);
}

asio::awaitable<Answer> export_image_sequence_command(Args args, AppHandle& app) {
    auto request_id = args.arg<std::uint64_t>("requestId");
    if (!request_id) co_return reject_text(request_id.error());
    auto source = args.arg<std::string>("srcPath");
    if (!source) co_return reject_text(source.error());
    auto format = args.arg<ImageSequenceFormat>("format");
    if (!format) co_return reject_text(format.error());
    auto state = injected_state<FfmpegJobState>(app, args.command(), "state");
    if (!state) co_return reject_text(state.error());

    // Worked out before the source is moved into the job. The command answers with this folder,
    // not with the partial one.
    auto folder = image_sequence_output_dir(*source);
    if (!folder) co_return reject(folder.error());
    auto guard = FfmpegJobHandle::reserve((*state)->handle, *request_id, *folder, true);
    if (!guard) co_return reject(guard.error());
    std::string answer = utf8_lossy(folder->native());

    auto job = [src = std::move(*source), fmt = *format, guard = std::move(*guard), sink = progress_sink(app)]() mutable {
        return export_image_sequence(src, fmt, std::move(guard), sink);
    };
    auto done = co_await app.runtime().blocking(std::move(job));
    if (!done) co_return reject(AppError::internal("export_image_sequence task failed: " + done.error()));
    if (!*done) co_return reject(done->error());
    co_return nlohmann::json(answer);
}

}  // namespace kelvoro
