/*
 * Turns a conversion request into one ffmpeg run. The command reserves a job guard for the
 * destination and hands it to a blocking worker. There the paths are checked first, then the
 * encoder listing normally runs on a second thread while the source is probed. The probe supplies
 * the size check, the colour arguments and the duration. Formats other than H.264 can start ffmpeg
 * before the listing is back; H.264 waits, because the listing picks its encoder. ffmpeg writes to
 * the guard's partial path, not to the destination.
 */
#include "video/convert.h"

#include <sys/stat.h>

#include <cmath>
#include <future>
#include <system_error>

#include "video/encoders.h"
#include "video/paths.h"
#include "video/picture_colour.h"
#include "video/probe.h"
#include "video/text_parse.h"
#include "video/tool_input.h"
#include "video/tool_location.h"

namespace kelvoro {

namespace fs = std::filesystem;

std::uint32_t recommended_hap_chunks(std::uint32_t width, std::uint32_t height) {
    // Widened to 64 bits before multiplying: in 32 bits 65536x65536 would wrap to 0 and be given 1
    // chunk. Only the product counts, not the shape: 1080x1920 gives 2073600 and 1 chunk,
    // 1920x1088 gives 2088960 and 4 chunks.
    const std::uint64_t pixels = std::uint64_t{width} * std::uint64_t{height};
    if (pixels <= 1920ull * 1080ull) return 1;
    if (pixels <= 4096ull * 2160ull) return 4;
    return 8;
}

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Two names of one file: the same device and inode (following links). A case-insensitive
// file system resolves "Clip.mov" and "clip.mov" to one file whose canonical paths still
// differ in letter case.
bool same_file_identity(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    // A path that stat cannot read counts as a different file. The device is compared too, since
    // inode numbers repeat across file systems.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

AppStatus ensure_distinct_paths(const fs::path& source, const fs::path& destination) {
    auto src = canonical_or_none(source);
    auto dest = canonical_or_none(destination);
    // The identity test also catches a hard link to the source, whose canonical path differs. A
    // destination that does not exist yet has no canonical path and no inode, so only the paths as
    // given can be compared.
    bool same = src && dest ? same_components(*src, *dest) || same_file_identity(*src, *dest)
                            : same_components(source, destination);
    if (same) return fail(ErrorCode::SameSourceAndDestination);
    return common::Unit{};
}

// ---- codec arguments ----

namespace {

// The pixel format and the audio codec are the same for each backend; the quality switches differ
// because each encoder has its own scale: 65 and 80 rise with quality, while for libx264 a lower
// -crf is better. The halved chroma of yuv420p is why ensure_size_accepted asks for even sides.
std::vector<std::string> h264_args(H264Backend backend) {
    switch (backend) {
        case H264Backend::VideoToolbox:
            return {"-c:v", "h264_videotoolbox", "-q:v", "65", "-pix_fmt", "yuv420p", "-c:a", "aac"};
        case H264Backend::MediaFoundation:
            return {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "80", "-pix_fmt", "yuv420p", "-c:a", "aac"};
        case H264Backend::Libx264:
            return {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    }
    return {};
}

// profile is the number prores_ks knows the profile by, handed on as text. alpha picks a 4:4:4
// pixel format with an alpha plane, so that transparency in the source is not dropped.
std::vector<std::string> prores_args(const char* profile, bool alpha) {
    // prores_ks keeps the input's chroma unless told: a 4:2:2 profile is given 4:2:2 frames.
    std::vector<std::string> args = {"-c:v", "prores_ks", "-profile:v", profile, "-pix_fmt",
                                     alpha ? "yuva444p10le" : "yuv422p10le"};
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
    return args;
}

AppResult<std::vector<std::string>> hap_args(const char* variant, std::optional<std::uint32_t> chunks) {
    std::vector<std::string> args = {"-c:v", "hap", "-format", variant, "-c:a", "pcm_s16le"};
    if (!chunks) return args;
    // Checked before the count becomes an argument: 1 and 64 pass, 0 and 65 are refused with both
    // the limit and the value in the error.
    if (*chunks == 0 || *chunks > kMaxHapChunks)
        return fail(AppError(ErrorCode::ChunksOutOfRange)
                        .with_param("max", std::to_string(kMaxHapChunks))
                        .with_param("value", std::to_string(*chunks)));
    args.insert(args.end(), {"-chunks", std::to_string(*chunks)});
    return args;
}

}  // namespace

AppResult<std::vector<std::string>> format_video_args(const ConvertOptions& options,
                                                      std::optional<H264Backend> backend) {
    switch (options.format) {
        case OutputFormat::H264:
            // Only H.264 looks at backend, so a run started ahead of the listing can pass none for
            // the other formats.
            if (!backend) return fail(AppError(ErrorCode::EncoderMissing).with_param("encoder", "H.264"));
            return h264_args(*backend);
        case OutputFormat::ProRes422: return prores_args("2", false);
        case OutputFormat::ProRes422Hq: return prores_args("3", false);
        case OutputFormat::ProRes4444: return prores_args("4", true);
        case OutputFormat::Hap: return hap_args("hap", options.hap_chunks);
        case OutputFormat::HapAlpha: return hap_args("hap_alpha", options.hap_chunks);
        case OutputFormat::HapQ: return hap_args("hap_q", options.hap_chunks);
    }
    return fail(AppError::internal("unknown output format"));
}

// The default branch takes in H.264 and ProRes. A new format with RGB frames must join the cases
// above it, or it would be given colour arguments for YUV.
OutputPixels output_pixels(OutputFormat format) {
    switch (format) {
        case OutputFormat::Hap:
        case OutputFormat::HapAlpha:
        case OutputFormat::HapQ:
            return OutputPixels::Rgb;
        default:
            return OutputPixels::Yuv;
    }
}

AppResult<std::vector<std::string>> conversion_output_args(const ConvertOptions& options,
                                                           std::optional<H264Backend> backend,
                                                           const VideoMetadata& source) {
    auto args = format_video_args(options, backend);
    if (!args) return fail(args.error());
    for (auto& arg : conversion_colour_args(source, output_pixels(options.format))) args->push_back(std::move(arg));
    return args;
}

std::vector<std::string> convert_command_args(const std::string& source, const std::vector<std::string>& codec_args,
                                              const std::string& output) {
    // -y lets ffmpeg overwrite the output without asking. 0:v:0 takes just the first video stream;
    // 0:a? takes the audio streams if there are any, and its question mark keeps a silent source
    // from failing. ffmpeg applies options to the next file named, so the codec arguments must
    // stand between source and output.
    std::vector<std::string> args = {"-y", "-i", tool_file_argument(source), "-map", "0:v:0", "-map", "0:a?"};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(tool_file_argument(output));
    return args;
}

// ---- the conversion ----

namespace {

bool is_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A bare file name has an empty parent and passes.
bool destination_folder_exists(const fs::path& destination) {
    auto parent = destination.parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    return fs::is_directory(parent, ec);
}

// A destination that is an existing folder (or a link to one) could never be replaced by the
// finished file.
bool is_existing_folder(const fs::path& destination) {
    std::error_code ec;
    return fs::is_directory(destination, ec);
}

// 0 for a negative duration or one that is not a number.
double usable_duration(double secs) { return secs >= 0 ? secs : 0; }

// The encoder listing and the check of the format's family on a thread of their own, so that
// they run while the source is probed; on the calling thread at get() when no thread can be
// started. The future's release waits for the listing, so its children are always reaped.
std::future<AppResult<EncoderAvailability>> listing_beside(OutputFormat format) {
    auto listing = [format]() -> AppResult<EncoderAvailability> {
        auto availability = list_encoder_availability();
        if (!availability) return fail(availability.error());
        if (auto supported = ensure_format_supported(format, *availability); !supported)
            return fail(supported.error());
        return *availability;
    };
    try {
        // The launch policy is named because the default one may put the work off until get(), and
        // the listing would then not overlap the probe.
        return std::async(std::launch::async, listing);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, listing);
    }
}

// The source as the probe describes it, when the format takes its size.
AppResult<VideoMetadata> probed_source(const std::string& source, OutputFormat format) {
    auto metadata = probe_video(source);
    if (!metadata) return fail(metadata.error());
    if (auto size = ensure_size_accepted(format, metadata->width, metadata->height); !size) return fail(size.error());
    return metadata;
}

// The run of a conversion whose ffmpeg arguments owe nothing to the encoder listing (every
// format but H.264, whose encoder the listing chooses), so that ffmpeg can start while the
// listing runs. None when the run cannot be prepared now: the listing then comes first, and
// reports in its order whatever stands in its way.
std::optional<FfmpegRun> run_needing_no_listing(const std::string& source, const std::optional<std::string>& format,
                                                const ConvertOptions& options, const VideoMetadata& metadata,
                                                const FfmpegJobGuard& guard) {
    if (options.format == OutputFormat::H264) return std::nullopt;
    auto ffmpeg = require_bin("ffmpeg");
    if (!ffmpeg) return std::nullopt;
    auto args = conversion_output_args(options, std::nullopt, metadata);
    // For example, HAP with 65 chunks stops here without an error. convert_video then waits for
    // the listing, so a missing HAP encoder is reported ahead of ChunksOutOfRange, which comes up
    // when the arguments are built a second time.
    if (!args) return std::nullopt;
    const auto& partial = guard.partial_path().native();
    if (!is_valid_utf8(partial)) return std::nullopt;
    return FfmpegRun{*ffmpeg, with_input_format(convert_command_args(source, *args, partial), format), std::nullopt};
}

}  // namespace

AppStatus ensure_size_accepted(OutputFormat format, std::uint32_t width, std::uint32_t height) {
    // Stays null for an accepted size. 1918 divided by 4 leaves 2, so HAP refuses 1918x1080 while
    // H.264 takes it; 1919x1080 fails both rules.
    const char* rule = nullptr;
    switch (format) {
        case OutputFormat::Hap:
        case OutputFormat::HapAlpha:
        case OutputFormat::HapQ:
            if (width % 4 != 0 || height % 4 != 0) rule = "HAP needs a width and a height divisible by 4";
            break;
        case OutputFormat::H264:
            if (width % 2 != 0 || height % 2 != 0) rule = "H.264 (4:2:0) needs an even width and an even height";
            break;
        default:
            break;
    }
    if (!rule) return common::Unit{};
    return fail(AppError(ErrorCode::ConvertFailed)
                    .with_detail(std::string(rule) + "; the source is " + std::to_string(width) + "x" +
                                 std::to_string(height) + "."));
}

AppStatus convert_video(const std::string& source, const std::string& destination, const ConvertOptions& options,
                        FfmpegJobGuard guard, const ProgressCallback& progress) {
    if (!is_regular_file(source)) return fail(ErrorCode::FileNotFound);
    if (!destination_folder_exists(destination)) return fail(ErrorCode::DestinationDirectoryMissing);
    if (is_existing_folder(destination)) return fail(ErrorCode::InvalidDestinationPath);
    if (auto distinct = ensure_distinct_paths(source, destination); !distinct) return fail(distinct.error());
    auto format = tool_input_format(source, ErrorCode::ConvertFailed);
    if (!format) return fail(format.error());
    // A future gives its result once, so each way out below calls get() at most once: after a
    // failed probe, inside checks_beside, or when no early run could be prepared.
    auto listing = listing_beside(options.format);
    auto metadata = probed_source(source, options.format);
    if (!metadata) {
        // The listing's errors come first.
        if (auto listed = listing.get(); !listed) return fail(listed.error());
        return fail(metadata.error());
    }
    const double duration = usable_duration(metadata->duration_secs);
    if (auto run = run_needing_no_listing(source, *format, options, *metadata, guard)) {
        // Started beside the listing; the unfinished output is discarded if it fails.
        JobVariant variant;
        // Borrows listing and duration from this stack frame, so it must not be called after
        // run_ffmpeg_variant has returned. It yields the duration that the slower path hands to
        // run_ffmpeg_job directly, or the listing's error, which can arrive when ffmpeg is already
        // running.
        variant.checks_beside = [&]() -> AppResult<double> {
            auto listed = listing.get();
            if (!listed) return fail(listed.error());
            return duration;
        };
        return run_ffmpeg_variant(std::move(*run), std::move(guard), variant, progress);
    }
    // Reached by H.264 and by a run that could not be prepared early. The steps of
    // run_needing_no_listing are repeated, this time with each failure returned as an error.
    auto listed = listing.get();
    if (!listed) return fail(listed.error());
    auto ffmpeg = require_bin("ffmpeg");
    if (!ffmpeg) return fail(ffmpeg.error());
    auto args = conversion_output_args(options, listed->h264_backend, *metadata);
    if (!args) return fail(args.error());
    const auto& partial = guard.partial_path().native();
    if (!is_valid_utf8(partial)) return fail(ErrorCode::InvalidDestinationPath);

    FfmpegRun run{*ffmpeg, with_input_format(convert_command_args(source, *args, partial), *format), std::nullopt};
    return run_ffmpeg_job(std::move(run), std::move(guard), duration, progress);
}

// ---- commands ----

asio::awaitable<Answer> convert_video_command(Args args, AppHandle& app) {
    auto request_id = args.arg<std::uint64_t>("requestId");
    if (!request_id) co_return reject_text(request_id.error());
    auto source = args.arg<std::string>("srcPath");
    if (!source) co_return reject_text(source.error());
    auto destination = args.arg<std::string>("destPath");
    if (!destination) co_return reject_text(destination.error());
    auto options = args.arg<ConvertOptions>("options");
    if (!options) co_return reject_text(options.error());
    auto state = injected_state<FfmpegJobState>(app, args.command(), "state");
    if (!state) co_return reject_text(state.error());

    // Must come before the job is built, since that moves destination away. When no guard can be
    // had, the command ends here and no work is queued.
    auto guard = FfmpegJobHandle::reserve((*state)->handle, *request_id, *destination, false);
    if (!guard) co_return reject(guard.error());
    // The guard is moved in, not copied, so the job becomes its owner; mutable is needed because
    // the call moves it on to convert_video.
    auto job = [src = std::move(*source), dest = std::move(*destination), opts = *options,
                guard = std::move(*guard), sink = progress_sink(app)]() mutable {
        return convert_video(src, dest, opts, std::move(guard), sink);
    };
    auto done = co_await app.runtime().blocking(std::move(job));
    if (!done) co_return reject(AppError::internal("convert_video task failed: " + done.error()));
    if (!*done) co_return reject(done->error());
    co_return nlohmann::json(nullptr);
}

Answer recommended_hap_chunks_command(const Args& args, AppHandle&) {
    auto width = args.arg<std::uint32_t>("width");
    if (!width) return reject_text(width.error());
    auto height = args.arg<std::uint32_t>("height");
    if (!height) return reject_text(height.error());
    return nlohmann::json(recommended_hap_chunks(*width, *height));
}

}  // namespace kelvoro
