// The "options" reader, the codec arguments of each target and the HAP chunk advice.
#include <gtest/gtest.h>

#include "video/convert.h"

namespace kelvoro {
namespace {

using nlohmann::json;

struct ReadCase {
    const char* options;
    std::optional<ConvertOptions> expected;  // none: refused while reading
};

TEST(ConvertOptionsReader, ReadsObjectAndArrayFormsAndRefusesOtherShapes) {
    const ReadCase cases[] = {
        {R"({"format": "hap", "hapChunks": 4})", ConvertOptions{OutputFormat::Hap, 4}},
        {R"({"format": "hap"})", ConvertOptions{OutputFormat::Hap, std::nullopt}},
        {R"({"format": "hapQ", "hapChunks": null})", ConvertOptions{OutputFormat::HapQ, std::nullopt}},
        {R"({"format": "proRes422", "hapChunks": 0})", ConvertOptions{OutputFormat::ProRes422, 0}},
        {R"({"format": "hap", "hapChunks": 4294967295})", ConvertOptions{OutputFormat::Hap, 4294967295u}},
        {R"({"format": "h264", "other": [1, 2]})", ConvertOptions{OutputFormat::H264, std::nullopt}},
        {R"({"format": {"hapAlpha": null}})", ConvertOptions{OutputFormat::HapAlpha, std::nullopt}},
        {R"(["proRes4444", null])", ConvertOptions{OutputFormat::ProRes4444, std::nullopt}},
        {R"(["hap", 8])", ConvertOptions{OutputFormat::Hap, 8}},
        {R"([{"proRes422Hq": null}, null])", ConvertOptions{OutputFormat::ProRes422Hq, std::nullopt}},
        {R"(["hap"])", std::nullopt},
        {R"(["hap", 4, 1])", std::nullopt},
        {R"([])", std::nullopt},
        {R"("hap")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"hapChunks": 4})", std::nullopt},
        {R"({"format": "HAP"})", std::nullopt},
        {R"({"format": "prores422"})", std::nullopt},
        {R"({"format": "gif"})", std::nullopt},
        {R"({"format": "notchlc"})", std::nullopt},  // decode only: there is no encoder
        {R"({"format": {"hap": 1}})", std::nullopt},
        {R"({"format": {"hap": null, "hapQ": null}})", std::nullopt},
        {R"({"format": "hap", "hapChunks": -1})", std::nullopt},
        {R"({"format": "hap", "hapChunks": 1.5})", std::nullopt},
        {R"({"format": "hap", "hapChunks": 4.0})", std::nullopt},
        {R"({"format": "hap", "hapChunks": 4294967296})", std::nullopt},
        {R"({"format": "hap", "hapChunks": "4"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto read = json_to_convert_options(json::parse(c.options));
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error());
        if (c.expected) {
            EXPECT_EQ(*read, *c.expected);
        }
    }
}

TEST(ConvertOptionsReader, RefusalNamesTheArgumentThroughTheCommandReader) {
    Args args("convert_video", json::parse(R"({"options": ["hap"]})"));
    auto read = args.arg<ConvertOptions>("options");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("invalid args `options` for command `convert_video`"), std::string::npos)
        << read.error();
}

using Strings = std::vector<std::string>;

struct ArgsCase {
    const char* what;
    ConvertOptions options;
    std::optional<H264Backend> backend;
    AppResult<Strings> expected;
};

TEST(FormatVideoArgs, BuildsEachTargetsCodecArguments) {
    const auto libx264 = std::optional<H264Backend>(H264Backend::Libx264);
    const Strings hap = {"-c:v", "hap", "-format", "hap", "-c:a", "pcm_s16le"};
    auto with_chunks = [](Strings a, const char* n) { a.insert(a.end(), {"-chunks", n}); return a; };
    auto out_of_range = [](const char* n) {
        return AppResult<Strings>(fail(AppError(ErrorCode::ChunksOutOfRange).with_param("max", "64").with_param("value", n)));
    };
    const ArgsCase cases[] = {
        {"h264 libx264", {OutputFormat::H264, std::nullopt}, libx264,
         Strings{"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"h264 hardware", {OutputFormat::H264, std::nullopt}, H264Backend::VideoToolbox,
         Strings{"-c:v", "h264_videotoolbox", "-q:v", "65", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"h264 media foundation", {OutputFormat::H264, std::nullopt}, H264Backend::MediaFoundation,
         Strings{"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "80", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"h264 without a backend", {OutputFormat::H264, std::nullopt}, std::nullopt,
         fail(AppError(ErrorCode::EncoderMissing).with_param("encoder", "H.264"))},
        {"h264 ignores chunks", {OutputFormat::H264, 65}, libx264,
         Strings{"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"proRes422 ignores chunks", {OutputFormat::ProRes422, 0}, std::nullopt,
         Strings{"-c:v", "prores_ks", "-profile:v", "2", "-c:a", "pcm_s16le"}},
        {"proRes422Hq", {OutputFormat::ProRes422Hq, std::nullopt}, libx264,
         Strings{"-c:v", "prores_ks", "-profile:v", "3", "-c:a", "pcm_s16le"}},
        {"proRes4444", {OutputFormat::ProRes4444, 99}, libx264,
         Strings{"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le", "-c:a", "pcm_s16le"}},
        {"hap without chunks", {OutputFormat::Hap, std::nullopt}, std::nullopt, hap},
        {"hap 4 chunks", {OutputFormat::Hap, 4}, std::nullopt, with_chunks(hap, "4")},
        {"hap 1 chunk", {OutputFormat::Hap, 1}, std::nullopt, with_chunks(hap, "1")},
        {"hapAlpha 64 chunks", {OutputFormat::HapAlpha, 64}, std::nullopt,
         Strings{"-c:v", "hap", "-format", "hap_alpha", "-c:a", "pcm_s16le", "-chunks", "64"}},
        {"hapQ", {OutputFormat::HapQ, std::nullopt}, std::nullopt,
         Strings{"-c:v", "hap", "-format", "hap_q", "-c:a", "pcm_s16le"}},
        {"hapQ 65 chunks", {OutputFormat::HapQ, 65}, std::nullopt, out_of_range("65")},
        {"hap 0 chunks", {OutputFormat::Hap, 0}, std::nullopt, out_of_range("0")},
        {"hapAlpha huge chunks", {OutputFormat::HapAlpha, 4294967295u}, std::nullopt, out_of_range("4294967295")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = format_video_args(c.options, c.backend);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) EXPECT_EQ(*got, *c.expected);
        else EXPECT_EQ(got.error(), c.expected.error());
    }
}

TEST(ConvertCommandArgs, PlacesTheCodecArgumentsBetweenTheMapsAndTheOutput) {
    EXPECT_EQ(convert_command_args("/s/in put.mov", {"-c:v", "hap"}, "/d/.out.kelvoro-1-2.part.mov"),
              (Strings{"-y", "-i", "/s/in put.mov", "-map", "0:v:0", "-map", "0:a?", "-c:v", "hap",
                       "/d/.out.kelvoro-1-2.part.mov"}));
    // Relative paths can only be read as files.
    EXPECT_EQ(convert_command_args("-in.mov", {"-c:v", "hap"}, "-x/.out.kelvoro-1-2.part.mov"),
              (Strings{"-y", "-i", "./-in.mov", "-map", "0:v:0", "-map", "0:a?", "-c:v", "hap",
                       "./-x/.out.kelvoro-1-2.part.mov"}));
}

TEST(RecommendedHapChunks, FollowsThePixelCountThresholds) {
    struct Case { std::uint32_t w, h, chunks; };
    const Case cases[] = {
        {1920, 1080, 1}, {1920, 1081, 4}, {4096, 2160, 4}, {4096, 2161, 8},
        {0, 100000, 1},  {100000, 0, 1},  {65535, 65535, 8}, {4294967295u, 4294967295u, 8},
        {64, 48, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(recommended_hap_chunks(c.w, c.h), c.chunks);
    }
}

}  // namespace
}  // namespace kelvoro
