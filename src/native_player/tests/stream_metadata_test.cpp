#include <gtest/gtest.h>

#include <optional>

#include "native_player/real_services.h"
#include "strandel/session.h"
#include "support/fixtures.h"
#include "video/probe.h"

namespace kelvoro {
namespace {

// The stream as the engine opens it, for the player's choice of pixel format.
std::optional<strandel::StreamFormat> opened_stream(const std::string& path) {
    std::optional<strandel::StreamFormat> seen;
    auto choose = [&seen](const strandel::StreamFormat& stream) -> std::optional<strandel::PixelFormat> {
        seen = stream;
        return strandel::PixelFormat::Rgba;
    };
    auto opened = strandel::Session::open_choosing(path, choose, true);
    if (!opened) return std::nullopt;
    return seen;
}

// A start answers the opened stream's description instead of probing the file: for every kind
// of clip the player plays, it is the probe's answer to the last value.
TEST(StreamMetadata, IsWhatTheProbeAnswersForEveryKindOfClip) {
    for (const char* name : {"hap_64x48.mov", "hap_alpha_64x48.mov", "hapq_64x48.mov", "h264_64x48.mov",
                             "h264_64x48.mp4", "h264_yuvj420p_64x48.mp4", "h264_bt2020_64x48.mp4",
                             "hap_320x240_2s_sound.mov", "h264_320x240_2s_sound.mp4", "notchlc_64x48.mov",
                             "notchlc_alpha_64x48.mov", "odd_3x5_yuv444p.mkv", "shape_sar4x3.mp4",
                             "shape_cw90.mp4", "shape_sar2x1_cw90.mp4"}) {
        const std::string path = test_support::fixture(name).string();
        auto probed = probe_video(path);
        ASSERT_TRUE(probed) << name;
        auto stream = opened_stream(path);
        ASSERT_TRUE(stream) << name;
        auto told = metadata_of_stream(*stream, path);
        ASSERT_TRUE(told) << name;
        EXPECT_EQ(told->to_json().dump(), probed->to_json().dump()) << name;
    }
}

// Where the two could differ, nothing is told and the start probes the file.
TEST(StreamMetadata, NothingIsToldForAnotherStreamThanTheFirstOrAnUnknownDuration) {
    strandel::StreamFormat stream;
    stream.pix_fmt = "rgba";
    stream.width = 64;
    stream.height = 48;
    stream.first_video_stream = true;
    stream.container_duration = 2.0;
    EXPECT_TRUE(metadata_of_stream(stream, "/nonexistent.mov"));
    auto later = stream;
    later.first_video_stream = false;
    EXPECT_FALSE(metadata_of_stream(later, "/nonexistent.mov"));
    for (std::optional<double> duration : {std::optional<double>{}, std::optional<double>{0.0}}) {
        auto unknown = stream;
        unknown.container_duration = duration;
        EXPECT_FALSE(metadata_of_stream(unknown, "/nonexistent.mov"));
    }
}

}  // namespace
}  // namespace kelvoro
