/*
 * Builds an ffmpeg command line from probed metadata and runs it for one reserved job. While
 * ffmpeg runs, its process handle sits with the job in the registry, where a clean-up can take and
 * kill it, and a reader thread drains its error output. The end of that output is the signal to
 * take the handle back, reap the process and turn its exit into a status.
 */
#include "video/preview_transcode.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "video/job_runner.h"
#include "video/job_slot.h"
#include "video/paths.h"
#include "video/text_parse.h"
#include "video/tool_input.h"
#include "video/tool_location.h"

namespace fs = std::filesystem;

namespace kelvoro {

// Each choice sets a quality level, not a bitrate, and the scales differ: lower `-crf` is better
// for libx264, higher values for the other two. `yuv420p` converts 10-bit or 4:4:4 sources to a
// form `is_directly_playable` accepts.
std::vector<std::string> preview_encoder_args(H264Backend backend) {
    switch (backend) {
        case H264Backend::VideoToolbox:
            return {"-c:v", "h264_videotoolbox", "-q:v", "50", "-pix_fmt", "yuv420p", "-c:a", "aac"};
        case H264Backend::MediaFoundation:
            return {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "60", "-pix_fmt", "yuv420p",
                    "-c:a", "aac"};
        case H264Backend::Libx264:
            break;
    }
    return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac"};
}

std::string plain_decimal(double value) {
    char buffer[512];  // the longest fixed form of a double is 310 digits before the point
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

std::uint32_t preview_height(PictureSize source) {
    if (source.width == 0 || source.height == 0) return source.height;
    // Each side is capped separately. 3840 × 2160 gives width 1920 and a kept height of 1080; 1080
    // × 2400 keeps 2400 at width 1080, which the height cap then cuts to 1920. The product of
    // width and height can exceed 32 bits.
    const std::uint64_t width = std::min<std::uint64_t>(kPreviewMaxSide, source.width);
    const std::uint64_t height = std::min<std::uint64_t>(kPreviewMaxSide, source.height);
    // The height that keeps the aspect at the fitted width, to the nearest pixel, then even.
    const std::uint64_t kept = (width * source.height + source.width / 2) / source.width;
    const std::uint64_t fitted = std::min(kept, height);
    return static_cast<std::uint32_t>(fitted - fitted % 2);
}

std::string preview_filter(const VideoMetadata& source) {
    const std::uint32_t height = preview_height(written_size(source));
    // The ":" continues the options of the same scale filter; the "," starts the next filter.
    return std::string(kPreviewScaleFilter) + ":" +
           colour_scale_options(player_reading(source), OutputPixels::Yuv, height) + "," + colour_tag_filter(height);
}

std::vector<std::string> preview_transcode_args(const std::string& source_argument, std::optional<double> limit_secs,
                                                H264Backend backend, const std::string& output,
                                                const VideoMetadata& source) {
    // `-y` is needed because the reserved proxy file already exists. Placed after `-i`, `-t`
    // limits the output.
    std::vector<std::string> args = {"-y", "-i", source_argument};
    if (limit_secs) {
        args.emplace_back("-t");
        args.push_back(plain_decimal(*limit_secs));
    }
    // The `?` makes audio optional, so a silent source still converts.
    for (const char* a : {"-map", "0:v:0", "-map", "0:a?", "-vf"}) args.emplace_back(a);
    args.push_back(preview_filter(source));
    for (auto& a : preview_encoder_args(backend)) args.push_back(std::move(a));
    // Uses the same height as the filter, so the file's tags and its frames name one matrix.
    for (auto& a : colour_tag_args(preview_height(written_size(source)))) args.push_back(std::move(a));
    args.emplace_back("-movflags");
    args.emplace_back("+faststart");
    args.push_back(output);
    return args;
}

namespace {

// Reads a child's error output on a thread of its own; joined on every path, after the child
// has been killed when the run is abandoned, so the join cannot hang on a live child.
class ErrorOutputReader {
public:
    ErrorOutputReader(Fd fd, PreviewJobGuard& guard)
        : guard_(guard), thread_([this, fd = std::move(fd)]() mutable {
              // An exception leaving a thread's function would end the whole process.
              try {
                  text_ = read_error_output(std::move(fd));
              } catch (...) {
                  text_.clear();
              }
          }) {}
    ~ErrorOutputReader() {
        if (!thread_.joinable()) return;
        // Killing the child closes its end of the pipe, which lets the reader finish. If a
        // clean-up took the child first, that clean-up does the kill.
        kill_child(guard_.take_child());
        thread_.join();
    }
    // Waits for the end of the error output (normally ffmpeg's exit) and answers the text.
    std::string finish() {
        thread_.join();
        return std::move(text_);
    }

private:
    PreviewJobGuard& guard_;
    // Declared before `thread_`, so it is constructed before the thread starts writing to it.
    std::string text_;
    std::thread thread_;
};

}  // namespace

AppStatus transcode_preview_inner(const fs::path& source, PreviewJobGuard& guard, std::optional<double> limit_secs,
                                  const VideoMetadata& source_metadata) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail(ErrorCode::FileNotFound);
    auto ffmpeg = require_bin("ffmpeg");
    if (!ffmpeg) return fail(std::move(ffmpeg).error());
    auto format = tool_input_format(source, ErrorCode::PreviewProxyFailed);
    if (!format) return fail(std::move(format).error());
    auto listing = ffmpeg_encoder_listing(*ffmpeg);
    if (!listing) return fail(std::move(listing).error());
    auto backend = select_h264_backend(*ffmpeg, *listing);
    if (!backend) return fail(ErrorCode::H264EncodeUnavailable);
    const std::string output = guard.path().string();
    if (!is_valid_utf8(output)) return fail(AppError::internal("invalid temporary file path."));

    ChildSpec spec;
    spec.program = *ffmpeg;
    spec.args = with_input_format(
        preview_transcode_args(tool_file_argument(source), limit_secs, *backend, output, source_metadata), *format);
    spec.in = Stdio::Null;
    spec.out = Stdio::Null;
    spec.err = Stdio::Pipe;

    if (guard.is_cancelled()) return fail(ErrorCode::PreviewCancelled);
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) return fail(AppError::internal("could not spawn ffmpeg: " + spawned.error()));
    ChildProcess child = std::move(*spawned);
    // Taken before the child moves into the registry, where a clean-up could remove it at any
    // moment.
    Fd err = child.take_stderr();
    if (!err.valid()) {
        kill_child(std::move(child));
        return fail(AppError::internal("could not capture ffmpeg stderr"));
    }
    // Catches a cancellation that arrived between the check above and this point.
    if (auto refused = guard.attach_child(std::move(child))) {
        kill_child(std::move(refused));
        return fail(ErrorCode::PreviewCancelled);
    }

    ErrorOutputReader reader(std::move(err), guard);
    // Reading to the end comes before `wait`: a child blocked on a full error pipe would never
    // exit.
    std::string error_text = reader.finish();

    auto taken = guard.take_child();
    if (!taken) return fail(ErrorCode::PreviewCancelled);
    auto status = taken->wait();
    if (!status) return fail(AppError::internal("waiting for ffmpeg to exit failed: " + status.error()));
    if (status->success()) return common::Unit{};
    // A cancelled job that also failed reports the cancellation, not ffmpeg's error text.
    if (guard.is_cancelled()) return fail(ErrorCode::PreviewCancelled);
    return fail(AppError(ErrorCode::PreviewProxyFailed).with_detail(std::move(error_text)));
}

}  // namespace kelvoro
