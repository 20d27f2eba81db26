/*
 * Finds out what ffmpeg can encode by running it and reading the encoder names out of its listing.
 * ProRes and HAP are answered from the names alone. H.264 takes more: a hardware encoder that is
 * listed must also pass a tiny encode, because it can be compiled in and still fail on the machine
 * at hand. The resulting availability serves both to refuse a format whose family is missing and
 * to pick the H.264 backend for a conversion.
 */
#include "video/encoders.h"

#include <algorithm>
#include <vector>

#include "video/child_process.h"
#include "video/text_parse.h"
#include "video/tool_location.h"

namespace fs = std::filesystem;

namespace kelvoro {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The second word of a trimmed line, none with fewer than two words.
std::optional<std::string_view> second_word(std::string_view line) {
    auto first_end = line.find_first_of(kBlanks);
    if (first_end == std::string_view::npos) return std::nullopt;
    // For "V....D libx264 H.264 encoder" the flags end at 6, the name starts at 7 and "libx264" is
    // returned. The result is a view into line.
    auto start = line.find_first_not_of(kBlanks, first_end);
    if (start == std::string_view::npos) return std::nullopt;
    auto end = line.find_first_of(kBlanks, start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The second word of every encoder line of a listing, in order.
std::vector<std::string_view> listed_encoder_names(std::string_view listing) {
    std::vector<std::string_view> names;
    while (!listing.empty()) {
        auto nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        // The last line may lack a newline; the rest is then set empty, which ends the loop.
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_blanks(line);
        // Skips the heading and the dashed rule. Legend lines such as "V..... = Video" get through
        // and add "=", which matches no encoder asked for.
        if (line.empty() || line.starts_with("-") || line.starts_with("Encoders:")) continue;
        if (auto name = second_word(line)) names.push_back(*name);
    }
    return names;
}

// Whole names are compared, so "prores" does not match "prores_ks".
bool names_contain(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool test_encode_works(const fs::path& ffmpeg, H264Backend backend) {
    ChildSpec spec;
    spec.program = ffmpeg;
    // One black 64x64 frame is encoded and thrown away by the null output, so no file is written.
    // At the colour source's default of 25 frames a second, 0.04 s is one frame.
    spec.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.04",
                 "-frames:v", "1", "-an", "-c:v", std::string(h264_encoder_name(backend)), "-q:v", "65",
                 "-f", "null", "-"};
    auto status = run_silently(std::move(spec));
    // An ffmpeg that cannot be started counts the same as one that exits with an error.
    return status && status->success();
}

}  // namespace

std::string_view h264_encoder_name(H264Backend backend) {
    switch (backend) {
        case H264Backend::VideoToolbox: return "h264_videotoolbox";
        case H264Backend::MediaFoundation: return "h264_mf";
        case H264Backend::Libx264: return "libx264";
    }
    return "libx264";
}

nlohmann::ordered_json EncoderAvailability::to_json() const {
    return {{"h264", h264}, {"proRes", pro_res}, {"hap", hap}};
}

AppResult<std::string> ffmpeg_encoder_listing(const fs::path& ffmpeg, const CollectLimits& limits) {
    ChildSpec spec;
    spec.program = ffmpeg;
    spec.args = {"-hide_banner", "-encoders"};
    auto run = run_and_collect(std::move(spec), limits);
    if (!run) return fail(AppError::internal("could not run ffmpeg: " + run.error()));
    if (!run->status.success()) return fail(AppError::internal("could not list ffmpeg encoders. " + utf8_lossy(run->err)));
    return utf8_lossy(run->out);
}

bool encoder_listing_contains(std::string_view listing, std::string_view name) {
    return names_contain(listed_encoder_names(listing), name);
}

std::optional<H264Backend> select_h264_backend(const fs::path& ffmpeg, std::string_view listing) {
    // The listing is asked first, so no test process is started for an encoder that ffmpeg does
    // not have. libx264 runs in software and is taken on the listing alone.
    if (encoder_listing_contains(listing, h264_encoder_name(H264Backend::VideoToolbox)) &&
        test_encode_works(ffmpeg, H264Backend::VideoToolbox))
        return H264Backend::VideoToolbox;
    if (encoder_listing_contains(listing, h264_encoder_name(H264Backend::Libx264))) return H264Backend::Libx264;
    return std::nullopt;
}

AppResult<EncoderAvailability> list_encoder_availability() {
    auto ffmpeg = require_bin("ffmpeg");
    if (!ffmpeg) return fail(ffmpeg.error());
    auto listing = ffmpeg_encoder_listing(*ffmpeg);
    if (!listing) return fail(listing.error());
    EncoderAvailability a;
    a.h264_backend = select_h264_backend(*ffmpeg, *listing);
    // These views point into *listing, which must outlive them.
    const auto names = listed_encoder_names(*listing);
    a.pro_res = names_contain(names, "prores_ks");
    a.hap = names_contain(names, "hap");
    a.h264 = a.h264_backend.has_value();
    return a;
}

AppStatus ensure_format_supported(OutputFormat format, const EncoderAvailability& a) {
    bool available = false;
    const char* family = "";
    switch (format) {
        case OutputFormat::H264: available = a.h264; family = "H.264"; break;
        case OutputFormat::ProRes422:
        case OutputFormat::ProRes422Hq:
        case OutputFormat::ProRes4444: available = a.pro_res; family = "ProRes"; break;
        case OutputFormat::Hap:
        case OutputFormat::HapAlpha:
        case OutputFormat::HapQ: available = a.hap; family = "HAP"; break;
    }
    if (available) return common::Unit{};
    return fail(AppError(ErrorCode::EncoderMissing).with_param("encoder", family));
}

asio::awaitable<Answer> check_encoders_command(Args, AppHandle& app) {
    auto job = [] { return list_encoder_availability(); };
    auto done = co_await app.runtime().blocking(std::move(job));
    if (!done) co_return reject(AppError::internal("check_encoders task failed: " + done.error()));
    if (!*done) co_return reject(done->error());
    co_return (*done)->to_json();
}

}  // namespace kelvoro
