// Every conversion keeps the colours the player shows: colour bars at 1280x720 and 720x480,
// untagged and tagged, in YUV and in RGB, converted into each format with the real ffmpeg, then
// read back as the player reads each file (its tags, else its height) must show the source's
// bars as the player shows them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "job_command_support.h"
#include "strandel/colour.h"
#include "support/fixtures.h"
#include "video/preview_registry.h"
#include "video/preview_transcode.h"
#include "video/probe.h"
#include "video/tests/scoped_temp_folder.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::JobCommandApp;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// The bars the fixtures are made of, left to right.
const Rgb kBars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                     {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {32, 32, 32}};
constexpr int kBarCount = 8;

const char* scale_matrix(strandel::ColorMatrix matrix) {
    switch (matrix) {
        case strandel::ColorMatrix::Bt709: return "bt709";
        case strandel::ColorMatrix::Bt2020: return "bt2020";
        case strandel::ColorMatrix::Bt601: break;
    }
    return "bt601";
}

// The middle of each bar in the first picture of `file`, converted to RGB by ffmpeg with the
// matrix and range that the player's own rule takes from the file's tags and height.
std::vector<Rgb> bars_as_the_player_shows(const fs::path& file) {
    auto probed = probe_video(file);
    if (!probed) {
        ADD_FAILURE() << "could not probe " << file;
        return {};
    }
    const auto matrix = strandel::choose_matrix_named(probed->color_space, static_cast<int>(probed->height));
    const bool full = strandel::is_full_range_named(probed->pix_fmt, probed->color_range);
    const std::string filter = std::string("scale=in_color_matrix=") + scale_matrix(matrix) +
                               ":in_range=" + (full ? "full" : "limited") +
                               ":out_range=full:flags=accurate_rnd+full_chroma_int,format=rgb24";
    auto pixels = test_support::command_output("ffmpeg -nostdin -loglevel error -i '" + file.string() +
                                               "' -frames:v 1 -vf '" + filter + "' -f rawvideo -");
    const std::size_t width = probed->width, height = probed->height;
    if (pixels.size() != width * height * 3) {
        ADD_FAILURE() << "could not decode " << file;
        return {};
    }
    std::vector<Rgb> bars;
    for (int bar = 0; bar < kBarCount; ++bar) {
        const std::size_t x = width * (2 * bar + 1) / (2 * kBarCount);
        const std::uint8_t* p = &pixels[((height / 2) * width + x) * 3];
        bars.push_back({p[0], p[1], p[2]});
    }
    return bars;
}

// Whether every channel of every bar lies within `levels` of the expected one.
::testing::AssertionResult bars_match(const std::vector<Rgb>& seen, const std::vector<Rgb>& expected, int levels) {
    if (seen.size() != expected.size()) return ::testing::AssertionFailure() << "no picture";
    std::ostringstream report;
    bool same = true;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const bool near = std::abs(seen[i].r - expected[i].r) <= levels && std::abs(seen[i].g - expected[i].g) <= levels &&
                          std::abs(seen[i].b - expected[i].b) <= levels;
        if (!near) report << " bar " << i << ": " << seen[i] << " for " << expected[i] << ";";
        same = same && near;
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report.str();
}

// Every source: two sizes on either side of the player's 720-row rule, each untagged and tagged,
// in YUV and in RGB.
std::vector<std::string> sources() {
    std::vector<std::string> names;
    for (const char* size : {"1280x720", "720x480"})
        for (const char* kind : {"yuv", "yuv_tagged", "rgb", "rgb_tagged"})
            names.push_back(std::string("bars_") + size + "_" + kind + ".mov");
    return names;
}

// How closely an output of each kind keeps the source's levels: HAP's texture compression and
// the lossy H.264 and ProRes encoders move a bar by a few levels; a wrong matrix moves it by 10
// to 40.
constexpr int kLevels = 6;

class ConversionColours : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(test_support::child_pids().empty()); }

    // The source's bars as the player shows them, checked against the bars it was made of.
    std::vector<Rgb> source_bars(const fs::path& source) {
        auto bars = bars_as_the_player_shows(source);
        EXPECT_TRUE(bars_match(bars, {std::begin(kBars), std::end(kBars)}, 3)) << source;
        return bars;
    }

    test_support::TempDir dir;
};

struct ConvertTarget {
    const char* format;
    const char* extension;
    const char* pix_fmt;  // what the output holds, as ffprobe names it
};

void expect_conversions_keep_colours(const test_support::TempDir& dir, const std::vector<ConvertTarget>& targets,
                                     const std::function<std::vector<Rgb>(const fs::path&)>& source_bars) {
    std::uint64_t id = 0;
    for (const auto& source_name : sources()) {
        const fs::path source = test_support::fixture(source_name);
        const auto expected = source_bars(source);
        for (const auto& target : targets) {
            SCOPED_TRACE(source_name + " to " + target.format);
            const fs::path output = dir / ("out_" + std::to_string(++id) + "." + target.extension);
            JobCommandApp app;
            auto answer = app.call("convert_video", {{"requestId", id},
                                                     {"srcPath", source.string()},
                                                     {"destPath", output.string()},
                                                     {"options", {{"format", target.format}}}});
            ASSERT_TRUE(answer) << rejection_value(answer.error()).dump();
            auto probed = probe_video(output);
            ASSERT_TRUE(probed);
            EXPECT_EQ(probed->pix_fmt, target.pix_fmt);
            EXPECT_TRUE(bars_match(bars_as_the_player_shows(output), expected, kLevels));
        }
    }
}

TEST_F(ConversionColours, H264KeepsTheColoursThePlayerShows) {
    expect_conversions_keep_colours(dir, {{"h264", "mp4", "yuv420p"}},
                                    [this](const fs::path& source) { return source_bars(source); });
}

// ProRes 422 and 422 HQ hold 4:2:2 frames whatever the source, 4444 its own 4:4:4 with alpha.
TEST_F(ConversionColours, ProResKeepsTheColoursThePlayerShowsInEachProfilesChroma) {
    expect_conversions_keep_colours(dir,
                                    {{"proRes422", "mov", "yuv422p10le"},
                                     {"proRes422Hq", "mov", "yuv422p10le"},
                                     {"proRes4444", "mov", "yuva444p12le"}},
                                    [this](const fs::path& source) { return source_bars(source); });
}

TEST_F(ConversionColours, HapKeepsTheColoursThePlayerShows) {
    expect_conversions_keep_colours(dir,
                                    {{"hap", "mov", "rgb0"}, {"hapAlpha", "mov", "rgba"}, {"hapQ", "mov", "rgb0"}},
                                    [this](const fs::path& source) { return source_bars(source); });
}

TEST_F(ConversionColours, ExportedFramesKeepTheColoursThePlayerShows) {
    std::uint64_t id = 0;
    for (const auto& source_name : sources()) {
        const auto expected = source_bars(test_support::fixture(source_name));
        for (const char* format : {"png", "exr"}) {
            SCOPED_TRACE(source_name + " to " + format);
            const std::string stem = "clip" + std::to_string(++id);
            const fs::path source = dir / (stem + ".mov");
            fs::copy_file(test_support::fixture(source_name), source);
            JobCommandApp app;
            auto answer = app.call("export_image_sequence",
                                   {{"requestId", id}, {"srcPath", source.string()}, {"format", format}});
            ASSERT_TRUE(answer) << rejection_value(answer.error()).dump();
            const fs::path first = dir / (stem + "_frames") / (stem + "_00001." + format);
            EXPECT_TRUE(bars_match(bars_as_the_player_shows(first), expected, kLevels));
        }
    }
}

TEST_F(ConversionColours, PreviewProxiesKeepTheColoursThePlayerShows) {
    video_test::ScopedTempFolder temp;
    for (const auto& source_name : sources()) {
        SCOPED_TRACE(source_name);
        const fs::path source = test_support::fixture(source_name);
        const auto expected = source_bars(source);
        auto probed = probe_video(source);
        ASSERT_TRUE(probed);
        auto handle = std::make_shared<PreviewJobHandle>();
        auto session = handle->begin_session_split();
        auto guard = PreviewJobHandle::reserve(handle, session.first);
        ASSERT_TRUE(guard);
        auto done = transcode_preview_inner(source, *guard, std::nullopt, *probed);
        ASSERT_TRUE(done) << done.error().detail.value_or("");
        EXPECT_TRUE(bars_match(bars_as_the_player_shows(guard->path()), expected, kLevels));
    }
}

}  // namespace
}  // namespace kelvoro
