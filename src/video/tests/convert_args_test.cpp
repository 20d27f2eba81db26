// The "options" reader and the HAP chunk advice.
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
        if (c.expected) EXPECT_EQ(*read, *c.expected);
    }
}

TEST(ConvertOptionsReader, RefusalNamesTheArgumentThroughTheCommandReader) {
    Args args("convert_video", json::parse(R"({"options": ["hap"]})"));
    auto read = args.arg<ConvertOptions>("options");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("invalid args `options` for command `convert_video`"), std::string::npos)
        << read.error();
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
