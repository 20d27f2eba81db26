// The "options" reader, the codec and colour arguments of each target, the sizes each target
// takes and the HAP chunk advice.
#include <gtest/gtest.h>

#include "video/convert.h"

namespace kelvoro {
namespace {

using nlohmann::json;

// One JSON text for the reader and the options it must yield. Only the fact of a refusal is
// checked, not its wording; the next test looks at the text.
struct ReadCase {
    const char* options;
    std::optional<ConvertOptions> expected;  // none: refused while reading
};

// Both shapes lead to the same ConvertOptions. An object needs "format", may leave out "hapChunks"
// and may carry unknown keys; an array must hold exactly two elements, format then chunks, so
// ["hap"] and ["hap", 4, 1] are both refused. The format is a case-sensitive name, or an object
// with that name as its single key and null as its value.
TEST(ConvertOptionsReader, ReadsObjectAndArrayFormsAndRefusesOtherShapes) {
    // The reader checks the type of "hapChunks", not its usefulness: any whole number that fits 32
    // unsigned bits passes, so 0 and 4294967295 are read while 4294967296, -1, 1.5, 4.0 and "4"
    // are refused. The limit of 64 chunks belongs to format_video_args, which knows whether the
    // format uses chunks at all.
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
        // json::parse throws on malformed text, so each case has to be valid JSON; what is tested
        // is the reader's judgement of its shape.
        auto read = json_to_convert_options(json::parse(c.options));
        // Both sides must agree on having a value before either is dereferenced below. An
        // unexpected refusal prints the reader's own reason.
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error());
        if (c.expected) {
            // The whole struct is compared, so a missing or null chunk count has to stay empty and
            // may not turn into 0, which format_video_args refuses for HAP.
            EXPECT_EQ(*read, *c.expected);
        }
    }
}

TEST(ConvertOptionsReader, RefusalNamesTheArgumentThroughTheCommandReader) {
    // The one-element array is a shape the reader refuses, sent this time through Args, which adds
    // the names of the argument and the command to the refusal.
    Args args("convert_video", json::parse(R"({"options": ["hap"]})"));
    auto read = args.arg<ConvertOptions>("options");
    ASSERT_FALSE(read);
    // A search instead of an equality leaves the reader's reason free to change; only the part
    // that names the argument and the command is fixed.
    EXPECT_NE(read.error().find("invalid args `options` for command `convert_video`"), std::string::npos)
        << read.error();
}

using Strings = std::vector<std::string>;

// `expected` holds either the argument list or the error, so refusals are compared as exactly as
// successes. An empty `backend` means that no H.264 encoder is available, which matters to the
// H264 target alone: ProRes and HAP rows pass it and still succeed.
struct ArgsCase {
    const char* what;
    ConvertOptions options;
    std::optional<H264Backend> backend;
    AppResult<Strings> expected;
};

// Lists are compared element by element, so the order of the arguments counts as well as their
// values.
TEST(FormatVideoArgs, BuildsEachTargetsCodecArguments) {
    const auto libx264 = std::optional<H264Backend>(H264Backend::Libx264);
    // The HAP arguments when no chunk count is given: "-chunks" is then left out entirely, not
    // passed with a default.
    const Strings hap = {"-c:v", "hap", "-format", "hap", "-c:a", "pcm_s16le"};
    // Takes the list by value, so `hap` itself stays unchanged for the other rows. The chunk
    // option comes last, after the audio codec.
    auto with_chunks = [](Strings a, const char* n) { a.insert(a.end(), {"-chunks", n}); return a; };
    // The refused count is reported as text, exactly as it was asked for: 4294967295 must appear
    // as such, where a signed 32-bit conversion would print -1.
    auto out_of_range = [](const char* n) {
        return AppResult<Strings>(fail(AppError(ErrorCode::ChunksOutOfRange).with_param("max", "64").with_param("value", n)));
    };
    // The rows around the HAP limits: 1 and 64 are accepted, 0 and 65 refused. The same kind of
    // count does no harm to a format without chunks, so H264 with 65, ProRes422 with 0 and
    // ProRes4444 with 99 give their usual arguments.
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
         Strings{"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s16le"}},
        {"proRes422Hq", {OutputFormat::ProRes422Hq, std::nullopt}, libx264,
         Strings{"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s16le"}},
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
        // A refusal is an ordinary result of this call, so the presence of a value is compared
        // first and then either the arguments or the whole error, parameters included.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) EXPECT_EQ(*got, *c.expected);
        else EXPECT_EQ(got.error(), c.expected.error());
    }
}

TEST(ConvertCommandArgs, PlacesTheCodecArgumentsBetweenTheMapsAndTheOutput) {
    // The path with a space stays a single argument without quotes. "0:v:0" demands a first video
    // stream, while the question mark in "0:a?" lets a source without sound through. An absolute
    // path is passed on unchanged; the relative ones in the second call get "./" in front, without
    // which ffmpeg would take "-in.mov" for an option.
    EXPECT_EQ(convert_command_args("/s/in put.mov", {"-c:v", "hap"}, "/d/.out.kelvoro-1-2.part.mov"),
              (Strings{"-y", "-i", "/s/in put.mov", "-map", "0:v:0", "-map", "0:a?", "-c:v", "hap",
                       "/d/.out.kelvoro-1-2.part.mov"}));
    // Relative paths can only be read as files.
    EXPECT_EQ(convert_command_args("-in.mov", {"-c:v", "hap"}, "-x/.out.kelvoro-1-2.part.mov"),
              (Strings{"-y", "-i", "./-in.mov", "-map", "0:v:0", "-map", "0:a?", "-c:v", "hap",
                       "./-x/.out.kelvoro-1-2.part.mov"}));
}

// The source is read as the player reads it (its tags, else its height; RGB as full range) and a
// YUV output is written and tagged with the player's matrix for the height it is written at.
TEST(ConversionOutputArgs, ReadTheSourceAsThePlayerAndTagAYuvOutputWithTheMatrixForItsHeight) {
    // Metadata with just the fields set that the rows vary; the others keep their defaults.
    // "unknown" is the value for an untagged source, and the rotation may be negative.
    auto source = [](std::uint32_t w, std::uint32_t h, const char* pix_fmt, const char* space, const char* range,
                     double rotation) {
        VideoMetadata m;
        m.width = w;
        m.height = h;
        m.pix_fmt = pix_fmt;
        m.color_space = space;
        m.color_range = range;
        m.rotation_degrees = rotation;
        return m;
    };
    // What a YUV output of 720 rows or more carries as encoder options; the list for lower
    // pictures follows. Range is "tv" in both, since a YUV output is written in limited range even
    // from a full-range source.
    const Strings tags709 = {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                             "-color_range", "tv"};
    const Strings tags601 = {"-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m",
                             "-color_range", "tv"};
    // The same values as the tags, set on the frames inside the filter chain. setparams only
    // labels frames and changes no pixel, so it has to name the matrix that scale has just
    // converted to.
    const std::string setparams709 = ",setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv";
    const std::string setparams601 =
        ",setparams=colorspace=smpte170m:color_primaries=smpte170m:color_trc=smpte170m:range=tv";
    // Joins the conversion and the labelling into one "-vf" chain, scale first, and puts the
    // encoder's tags behind it.
    auto yuv_out = [](const std::string& filter, const std::string& setparams, const Strings& tags) {
        Strings args = {"-vf", "scale=" + filter + setparams};
        args.insert(args.end(), tags.begin(), tags.end());
        return args;
    };
    // `colour_args` is only the part that follows the codec arguments. Input and output matrix are
    // chosen separately: the 480-row source tagged BT.709 is read with bt709 because its tag wins,
    // but written with bt601 because of its height. A HAP output is RGB, so its rows have neither
    // an output matrix nor tags. In the quarter turn the stored 480 rows decide how it is read and
    // the written 720 rows how it is tagged.
    struct Case {
        const char* what;
        VideoMetadata source;
        OutputFormat format;
        Strings colour_args;
    } cases[] = {
        {"untagged 720 rows to H.264", source(1280, 720, "yuv420p", "unknown", "unknown", 0), OutputFormat::H264,
         yuv_out("in_color_matrix=bt709:in_range=limited:out_color_matrix=bt709:out_range=limited", setparams709,
                 tags709)},
        {"untagged 480 rows to ProRes", source(720, 480, "yuv420p", "unknown", "unknown", 0), OutputFormat::ProRes422,
         yuv_out("in_color_matrix=bt601:in_range=limited:out_color_matrix=bt601:out_range=limited", setparams601,
                 tags601)},
        {"tagged BT.709 at 480 rows", source(720, 480, "yuv420p", "bt709", "tv", 0), OutputFormat::ProRes422Hq,
         yuv_out("in_color_matrix=bt709:in_range=limited:out_color_matrix=bt601:out_range=limited", setparams601,
                 tags601)},
        {"full range by its pixel format", source(1920, 1080, "yuvj420p", "unknown", "unknown", 0), OutputFormat::H264,
         yuv_out("in_color_matrix=bt709:in_range=full:out_color_matrix=bt709:out_range=limited", setparams709,
                 tags709)},
        {"BT.2020 to RGB", source(3840, 2160, "yuv420p10le", "bt2020nc", "tv", 0), OutputFormat::HapQ,
         Strings{"-vf", "scale=in_color_matrix=bt2020:in_range=limited:out_range=full"}},
        {"RGB to RGB", source(1280, 720, "rgb24", "unknown", "unknown", 0), OutputFormat::Hap,
         Strings{"-vf", "scale=in_color_matrix=bt709:in_range=full:out_range=full"}},
        {"RGB tagged BT.601 at 720 rows", source(1280, 720, "rgba", "smpte170m", "unknown", 0), OutputFormat::ProRes4444,
         yuv_out("in_color_matrix=bt601:in_range=full:out_color_matrix=bt709:out_range=limited", setparams709,
                 tags709)},
        // ffmpeg turns what it writes: 720x480 turned a quarter is written 720 rows high.
        {"a quarter turn", source(720, 480, "yuv420p", "unknown", "unknown", -90), OutputFormat::H264,
         yuv_out("in_color_matrix=bt601:in_range=limited:out_color_matrix=bt709:out_range=limited", setparams709,
                 tags709)},
        {"a half turn", source(720, 480, "yuv420p", "unknown", "unknown", 180), OutputFormat::H264,
         yuv_out("in_color_matrix=bt601:in_range=limited:out_color_matrix=bt601:out_range=limited", setparams601,
                 tags601)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets a backend, so the H264 rows cannot fail for want of an encoder; the other
        // formats take no notice of it.
        auto got = conversion_output_args({c.format, std::nullopt}, H264Backend::Libx264, c.source);
        ASSERT_TRUE(got);
        // The codec part comes from the function tested above, which leaves this test to pin down
        // what is added for colour and that it comes after the codec arguments.
        auto codec = format_video_args({c.format, std::nullopt}, H264Backend::Libx264);
        ASSERT_TRUE(codec);
        Strings expected = *codec;
        expected.insert(expected.end(), c.colour_args.begin(), c.colour_args.end());
        EXPECT_EQ(*got, expected);
    }
}

// Refused before ffmpeg runs, with the rule and the size in the detail; ProRes takes any size.
TEST(EnsureSizeAccepted, RefusesSizesTheFormatsEncoderCannotTake) {
    // The complete error, so the detail must match to its final full stop.
    auto refused = [](const char* detail) { return AppError(ErrorCode::ConvertFailed).with_detail(detail); };
    const char* hap_rule = "HAP needs a width and a height divisible by 4; the source is ";
    const char* h264_rule = "H.264 (4:2:0) needs an even width and an even height; the source is ";
    // An empty `detail` means the size is accepted. One bad side is enough for a refusal: 1366
    // leaves 2 when divided by 4 although 768 divides evenly, and 1280x719 fails H.264 by its
    // height alone. 1278x718 is refused for HAP but accepted for H.264, both sides being even.
    struct Case {
        OutputFormat format;
        std::uint32_t w, h;
        std::optional<std::string> detail;
    } cases[] = {
        {OutputFormat::Hap, 1278, 718, std::string(hap_rule) + "1278x718."},
        {OutputFormat::HapAlpha, 1366, 768, std::string(hap_rule) + "1366x768."},
        {OutputFormat::HapQ, 854, 480, std::string(hap_rule) + "854x480."},
        {OutputFormat::HapQ, 1280, 720, std::nullopt},
        {OutputFormat::H264, 1279, 719, std::string(h264_rule) + "1279x719."},
        {OutputFormat::H264, 1280, 719, std::string(h264_rule) + "1280x719."},
        {OutputFormat::H264, 1278, 718, std::nullopt},
        {OutputFormat::ProRes422, 1279, 719, std::nullopt},
        {OutputFormat::ProRes422Hq, 1279, 720, std::nullopt},
        {OutputFormat::ProRes4444, 3, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(output_format_name(c.format)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        auto got = ensure_size_accepted(c.format, c.w, c.h);
        // Accepted exactly when the row has no detail, which also guarantees that the detail read
        // below is there.
        ASSERT_EQ(got.has_value(), !c.detail);
        if (!got) {
            EXPECT_EQ(got.error(), refused(c.detail->c_str()));
        }
    }
}

// The upper bounds are inclusive: 1920x1080, or 2,073,600 pixels, still gets 1 chunk and one more
// row gets 4; 4096x2160, or 8,847,360 pixels, still gets 4 and one more row gets 8.
TEST(RecommendedHapChunks, FollowsThePixelCountThresholds) {
    struct Case { std::uint32_t w, h, chunks; };
    // The extreme sizes guard the multiplication. 4294967295 squared fits in 64 unsigned bits, but
    // in 32 bits it would wrap round to 1 and give 1 chunk instead of 8. A side of zero makes a
    // product of zero and gets the smallest count.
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
