/*
 * Describes a video by running ffprobe and reading its JSON report. `probe_video` checks the file
 * and the tool, collects the output and hands a successful run's report to `metadata_from_report`,
 * which combines the first video stream with the container's format section. Missing descriptive
 * fields get defaults, but a missing stream, format section, width or height fails the probe. The
 * remaining functions interpret format names and fractions, or move the blocking probe off the
 * coroutine's thread.
 */
#include "video/probe.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "video/child_process.h"
#include "video/paths.h"
#include "video/text_parse.h"
#include "video/tool_input.h"
#include "video/tool_location.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kelvoro {

namespace {

// A member of an object that is a JSON string, else none.
std::optional<std::string> text_member(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> decimal_member(const json& object, const char* key) {
    // ffprobe writes these numbers as JSON strings, such as "12.5"; a bare JSON number counts as
    // absent.
    auto text = text_member(object, key);
    return text ? parse_decimal_f64(*text) : std::nullopt;
}

// "width"/"height": a JSON integer of at least 0 that fits 32 bits.
std::optional<std::uint32_t> size_member(const json& stream, const char* key) {
    auto it = stream.find(key);
    if (it == stream.end()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so 1920 takes this branch, while
    // 4294967296 exceeds 32 bits and is refused. A negative value reaches the signed branch and is
    // refused there; 1920.0 is a float and matches neither.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    } else if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

// The result points into `report`, which must outlive it unchanged. The first video stream wins,
// the same one that `0:v:0` selects in the preview transcode.
const json* find_video_stream(const json& report) {
    if (!report.is_object()) return nullptr;
    auto streams = report.find("streams");
    if (streams == report.end() || !streams->is_array()) return nullptr;
    for (const auto& s : *streams) {
        if (text_member(s, "codec_type") == "video") return &s;
    }
    return nullptr;
}

double frame_rate(const json& stream) {
    // The average rate is preferred. When it is "0/0", `parse_fraction` answers none and the
    // second key is tried; 0 means that neither gave a positive rate.
    for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
        auto text = text_member(stream, key);
        auto value = text ? parse_fraction(*text) : std::nullopt;
        if (value && *value > 0) return *value;
    }
    return 0;
}

// The "rotation" of the stream's display matrix side data, 0 when it has none.
double rotation_degrees(const json& stream) {
    auto list = stream.find("side_data_list");
    if (list == stream.end() || !list->is_array()) return 0;
    for (const auto& side : *list) {
        if (!side.is_object()) continue;
        auto rotation = side.find("rotation");
        // Entries without a numeric rotation are passed over, since the list can hold other kinds
        // of side data.
        if (rotation != side.end() && rotation->is_number()) return rotation->get<double>();
    }
    return 0;
}

std::string lowercase_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

nlohmann::ordered_json VideoMetadata::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["codecName"] = codec_name;
    j["container"] = container;
    j["width"] = width;
    j["height"] = height;
    j["fps"] = fps;
    j["durationSecs"] = duration_secs;
    j["fileSizeBytes"] = file_size_bytes;
    j["pixFmt"] = pix_fmt;
    j["hasAlpha"] = has_alpha;
    return j;
}

AppResult<VideoMetadata> metadata_from_report(std::string_view report_text, const fs::path& path) {
    json report;
    try {
        report = json::parse(report_text);
    } catch (const json::exception& e) {
        return fail(AppError::internal(std::string("could not parse the ffprobe output: ") + e.what()));
    }
    const json* stream = find_video_stream(report);
    if (!stream) return fail(ErrorCode::NoVideoStream);
    auto format_it = report.find("format");
    if (format_it == report.end() || !format_it->is_object())
        return fail(AppError::internal("no format information."));
    const json& format = *format_it;

    VideoMetadata m;
    m.codec_name = text_member(*stream, "codec_name").value_or("unknown");
    m.container = text_member(format, "format_name").value_or("unknown");
    auto width = size_member(*stream, "width");
    // Unlike the names, the sizes have no usable default: `preview_height` derives its scaling
    // from them.
    if (!width) return fail(AppError::internal("could not read the width."));
    auto height = size_member(*stream, "height");
    if (!height) return fail(AppError::internal("could not read the height."));
    m.width = *width;
    m.height = *height;
    m.fps = frame_rate(*stream);
    // The container's duration comes first, then the stream's own, then 0.
    m.duration_secs = decimal_member(format, "duration").value_or(decimal_member(*stream, "duration").value_or(0.0));
    if (auto size = text_member(format, "size"); size && parse_decimal_u64(*size)) {
        m.file_size_bytes = *parse_decimal_u64(*size);
    } else {
        // Falls back to the size on disk; if that cannot be read either, the size is 0.
        std::error_code ec;
        auto length = fs::file_size(path, ec);
        m.file_size_bytes = ec ? 0 : length;
    }
    m.pix_fmt = text_member(*stream, "pix_fmt").value_or("unknown");
    m.has_alpha = pix_fmt_has_alpha(m.pix_fmt);
    m.color_space = text_member(*stream, "color_space").value_or("unknown");
    m.color_range = text_member(*stream, "color_range").value_or("unknown");
    m.rotation_degrees = rotation_degrees(*stream);
    return m;
}

AppResult<VideoMetadata> probe_video(const fs::path& path, const CollectLimits& limits) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail(ErrorCode::FileNotFound);
    auto ffprobe = require_bin("ffprobe");
    if (!ffprobe) return fail(ffprobe.error());
    auto format = tool_input_format(path, ErrorCode::ProbeFailed);
    if (!format) return fail(format.error());

    ChildSpec spec;
    spec.program = *ffprobe;
    spec.args = with_input_format({"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                   tool_file_argument(path)}, *format);
    auto run = run_and_collect(std::move(spec), limits);
    if (!run) return fail(AppError::internal("could not run ffprobe: " + run.error()));
    // The exit status is checked before parsing, so a failed run reports ffprobe's error text and
    // not a JSON error.
    if (!run->status.success()) return fail(AppError(ErrorCode::ProbeFailed).with_detail(utf8_lossy(run->err)));
    return metadata_from_report(run->out, path);
}

std::optional<double> parse_fraction(std::string_view text) {
    // Without a slash, `substr(0, npos)` takes the whole text and the denominator stays 1. Text
    // after a second slash is ignored: "30/2/7" reads as 30/2 and gives 15.
    auto slash = text.find('/');
    auto numerator = parse_decimal_f64(text.substr(0, slash));
    if (!numerator) return std::nullopt;
    double denominator = 1;
    if (slash != std::string_view::npos) {
        std::string_view rest = text.substr(slash + 1);
        auto d = parse_decimal_f64(rest.substr(0, rest.find('/')));
        if (!d) return std::nullopt;
        denominator = *d;
    }
    // Floating-point division by zero would give infinity or NaN, not an error.
    if (denominator == 0) return std::nullopt;
    return *numerator / denominator;
}

bool pix_fmt_has_alpha(std::string_view pix_fmt) {
    const std::string name = lowercase_ascii(pix_fmt);
    if (name.empty()) return false;
    // These names contain none of the fragments searched for below, so they are matched whole. The
    // colours of a `pal8` palette can carry alpha.
    if (name == "pal8" || name == "vuya" || name == "uyva") return true;
    if (name == "unknown") return false;
    // Fragments cover whole families: "yuva" matches `yuva420p10le`, and "gbra" matches `gbrap`.
    for (std::string_view part : {"yuva", "rgba", "bgra", "gbra", "argb", "abgr", "ayuv"})
        if (name.find(part) != std::string::npos) return true;
    // Grey with alpha, such as `ya8` and `ya16le`; tested as a prefix because two letters are too
    // short to search for anywhere in a name.
    if (name.starts_with("ya")) return true;
    return name.find("_alpha") != std::string::npos;
}

bool is_directly_playable(std::string_view codec_name, std::string_view pix_fmt, std::string_view container) {
    if (codec_name != "h264") return false;
    if (pix_fmt != "yuv420p" && pix_fmt != "yuvj420p") return false;
    // ffprobe names a container by a comma-separated list of aliases. "mov,mp4,m4a" succeeds on
    // its first piece; "matroska,webm" fails on both, and the missing comma after "webm" ends the
    // loop. Pieces are compared whole, so a longer name that merely contains "mp4" does not match.
    while (true) {
        auto comma = container.find(',');
        std::string_view piece = trim_blanks(container.substr(0, comma));
        if (piece == "mov" || piece == "mp4") return true;
        if (comma == std::string_view::npos) return false;
        container.remove_prefix(comma + 1);
    }
}

asio::awaitable<AppResult<VideoMetadata>> probe_for_preview(AppHandle& app, std::string path) {
    // The job owns its own copy of the path, so the worker does not depend on the coroutine's
    // frame while it runs.
    auto job = [owned = fs::path(path)] { return probe_video(owned); };
    auto done = co_await app.runtime().blocking(std::move(job));
    // Two layers of failure: this one means the pool could not deliver a result, while the probe's
    // own error travels inside `*done` and is returned unchanged.
    if (!done) co_return fail(AppError::internal("probing the preview codec failed: " + done.error()));
    co_return std::move(*done);
}

}  // namespace kelvoro
