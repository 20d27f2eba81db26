// The video decoder on generated clips.
#include "decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "audio_decoder.h"
#include "session_support.h"
#include "support/fixtures.h"
#include "support/nested_open.h"

namespace strandel {
namespace {

using test_support::fixture;

FfmpegDecoder open_decoder(const std::string& name, PixelFormat format) {
    auto decoder = FfmpegDecoder::open_inner(fixture(name).string(), format);
    if (!decoder) ADD_FAILURE() << decoder.error().display();
    return std::move(decoder).value();
}

VideoFrame first_frame(const std::string& name, PixelFormat format) {
    auto decoder = open_decoder(name, format);
    auto frame = decoder.next_frame();
    EXPECT_TRUE(frame && *frame) << (frame ? "no frame" : frame.error().display());
    return std::move(**frame);
}

// The first frame as the ffmpeg program converts it to packed RGBA.
std::vector<std::uint8_t> ffmpeg_rgba_first_frame(const std::string& name) {
    return test_support::ffmpeg_first_frame(fixture(name), "rgba");
}

// Every frame as the ffmpeg program decodes it on one thread and converts it to `pix_fmt`
// (packed rows, planes one after the other); empty when ffmpeg fails.
std::vector<std::uint8_t> ffmpeg_single_thread_frames(const std::string& name, const std::string& pix_fmt) {
    return test_support::command_output("ffmpeg -nostdin -loglevel error -threads 1 -i '" + fixture(name).string() +
                                        "' -filter_threads 1 -map 0:v -pix_fmt " + pix_fmt + " -f rawvideo -");
}

// Appends `rows` rows of `row_bytes` bytes, dropping each row's padding up to `stride`.
void append_rows(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& plane, std::size_t rows,
                 std::size_t row_bytes, std::size_t stride) {
    for (std::size_t row = 0; row < rows; ++row)
        out.insert(out.end(), plane.begin() + static_cast<std::ptrdiff_t>(row * stride),
                   plane.begin() + static_cast<std::ptrdiff_t>(row * stride + row_bytes));
}

// Appends the frame's pixels in the packed layout ffmpeg writes (planes one after the other).
void append_packed(std::vector<std::uint8_t>& out, const VideoFrame& f) {
    if (const auto* rgba = f.pixels.rgba()) {
        out.insert(out.end(), rgba->data.begin(), rgba->data.end());
    } else if (const auto* nv12 = f.pixels.nv12()) {
        append_rows(out, nv12->y, f.height, f.width, nv12->y_stride);
        append_rows(out, nv12->uv, (f.height + 1) / 2, (f.width + 1) / 2 * 2, nv12->uv_stride);
    }
}

// Every frame the engine decodes, in the same packed layout as ffmpeg_single_thread_frames.
std::vector<std::uint8_t> engine_frames(FfmpegDecoder& decoder) {
    std::vector<std::uint8_t> out;
    for (;;) {
        auto frame = decoder.next_frame();
        if (!frame) {
            ADD_FAILURE() << frame.error().display();
            break;
        }
        if (!*frame) break;
        append_packed(out, **frame);
        decoder.recycle(std::move((*frame)->pixels));
    }
    return out;
}

TEST(FfmpegDecoder, OpenFailuresAreOpenErrors) {
    auto audio_only = FfmpegDecoder::open_inner(fixture("audio_only_48k_mono.wav").string(), PixelFormat::Rgba);
    ASSERT_FALSE(audio_only);
    EXPECT_EQ(audio_only.error(), StrandelError::open("no video stream found"));
    EXPECT_EQ(audio_only.error().display(), "failed to open input: no video stream found");

    for (const std::string& path : {fixture("not_media.mov").string(), std::string("/nonexistent/clip.mov")}) {
        auto bad = FfmpegDecoder::open_inner(path, PixelFormat::Rgba);
        ASSERT_FALSE(bad) << path;
        EXPECT_EQ(bad.error().kind, StrandelError::Kind::Open);
        EXPECT_FALSE(bad.error().text.empty());
    }
}

// The engine's two readers of a file, the picture's and the sound's, each answering the error
// its open failed with (none when it opened).
struct Reader {
    const char* what;
    std::function<std::optional<StrandelError>()> open;
};
std::vector<Reader> readers_of(const std::string& path) {
    return {
        {"picture",
         [path]() -> std::optional<StrandelError> {
             auto decoder = FfmpegDecoder::open_inner(path, PixelFormat::Rgba);
             if (!decoder) return decoder.error();
             return std::nullopt;
         }},
        {"sound",
         [path]() -> std::optional<StrandelError> {
             auto decoder = AudioDecoder::open(path);
             if (!decoder) return decoder.error();
             return std::nullopt;
         }},
    };
}

// The picture and the sound are read from the one file given and from nothing it names: a
// playlist naming an address or another local file, or a list of files to play in turn, fails
// to open, and neither the address nor the other file is reached.
TEST(EngineInput, AFileNamingOtherFilesOrAddressesFailsToOpenAndReachesNone) {
    test_support::TempDir dir;
    test_support::ConnectionCounter listener;
    const auto other = dir / "other.mp4";
    std::filesystem::copy_file(fixture("h264_320x240_2s_sound.mp4"), other);
    test_support::OpenWatch watch(other);
    const auto clip = dir / "clip.mp4";

    struct Naming {
        const char* what;
        std::function<void()> write;
    };
    const Naming namings[] = {
        {"a playlist naming an address", [&] { test_support::write_playlist(clip, listener.url("seg0.ts")); }},
        {"a playlist naming a local file", [&] { test_support::write_playlist(clip, "file:" + other.string()); }},
        {"a list of files", [&] { std::ofstream(clip, std::ios::trunc) << "ffconcat version 1.0\nfile other.mp4\n"; }},
    };
    const auto readers = readers_of(clip.string());
    for (const Naming& naming : namings) {
        for (const Reader& reader : readers) {
            SCOPED_TRACE(std::string(naming.what) + ", " + reader.what);
            naming.write();
            const std::size_t connections = listener.connections();
            const std::optional<StrandelError> failure = reader.open();
            if (failure)
                EXPECT_EQ(failure->kind, StrandelError::Kind::Open) << failure->display();
            else
                ADD_FAILURE() << "opened";
            EXPECT_EQ(listener.connections(), connections) << "the address was reached";
            EXPECT_FALSE(watch.opened()) << "the other file was read";
        }
    }
}

// A file whose format lists other files or addresses is refused as not a media file, for its
// picture and for its sound, and at once: a live playlist and a live manifest, which would have
// the open wait for a segment's stated length or spin without end, are refused as soon. The file
// each one names is never opened.
TEST(EngineInput, AListOfOtherFilesIsRefusedAtOnceAsNotAMediaFile) {
    constexpr std::chrono::seconds kHangBound{60};  // far beyond what a refusal takes
    test_support::TempDir dir;
    const auto other = dir / "other.mp4";
    std::filesystem::copy_file(fixture("h264_320x240_2s_sound.mp4"), other);
    test_support::OpenWatch watch(other);
    const std::string clip = (dir / "clip.mp4").string();

    const auto readers = readers_of(clip);
    for (const test_support::ListKind& list : test_support::lists_naming_other_files()) {
        list.write(clip, other);
        for (const Reader& reader : readers) {
            const std::string row = std::string(list.what) + ", " + reader.what;
            SCOPED_TRACE(row);
            const std::optional<StrandelError> failure = test_support::returns_within(row, kHangBound, reader.open);
            ASSERT_TRUE(failure) << "opened";
            EXPECT_EQ(failure->kind, StrandelError::Kind::Open) << failure->display();
            EXPECT_NE(failure->text.find("not a media file"), std::string::npos) << failure->display();
            EXPECT_FALSE(watch.opened()) << "the other file was read";
        }
    }
    EXPECT_TRUE(test_support::child_pids().empty());
}

// An open that has not read the stream's information by its bound ends with an Open error
// instead of waiting on: with no time at all, even for an ordinary file, which opens with the
// usual bound.
TEST(EngineInput, AnOpenPastItsBoundFails) {
    auto file = ffmpeg::InputFile::open(fixture("h264_320x240_2s_sound.mp4").string());
    ASSERT_TRUE(file) << file.error().display();
    for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
        auto late = ffmpeg::StreamDecoder::open(*file, type, ffmpeg::DecoderThreads::Default,
                                                std::chrono::milliseconds(0));
        ASSERT_FALSE(late) << av_get_media_type_string(type);
        EXPECT_EQ(late.error(), StrandelError::open("not opened within 0 ms"));
        auto in_time = ffmpeg::StreamDecoder::open(*file, type);
        ASSERT_TRUE(in_time) << in_time.error().display();
        EXPECT_TRUE(*in_time);
    }
}

TEST(FfmpegDecoder, RgbaRowsArePackedForAnOddWidthAndMatchFfmpeg) {
    const VideoFrame frame = first_frame("odd_3x5_yuv444p.mkv", PixelFormat::Rgba);
    EXPECT_EQ(frame.width, 3u);
    EXPECT_EQ(frame.height, 5u);
    ASSERT_NE(frame.pixels.rgba(), nullptr);
    const auto& rgba = frame.pixels.rgba()->data;
    ASSERT_EQ(rgba.size(), 3u * 5u * 4u);  // rows of exactly 12 bytes

    const auto reference = ffmpeg_rgba_first_frame("odd_3x5_yuv444p.mkv");
    ASSERT_EQ(reference.size(), rgba.size());
    for (std::size_t i = 0; i < rgba.size(); ++i)
        EXPECT_NEAR(rgba[i], reference[i], 4) << "byte " << i << " (row " << i / 12 << ")";
}

// RGB pictures with an unused fourth byte become opaque RGBA, whatever that byte held, for every
// count of pixels (whole steps of several pixels and the ones left over), and nothing is written
// past the last pixel.
TEST(FfmpegDecoder, UnusedFourthBytesBecomeOpaqueAlphaForEveryPixelCount) {
    for (std::size_t pixels = 0; pixels <= 13; ++pixels) {
        std::vector<std::uint8_t> source(pixels * 4);
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 37 + 11);
        std::vector<std::uint8_t> target(pixels * 4 + 8, 0xAB);
        copy_opaque(source.data(), target.data(), pixels);
        for (std::size_t i = 0; i < pixels * 4; ++i)
            ASSERT_EQ(target[i], i % 4 == 3 ? 255 : source[i]) << pixels << " pixels, byte " << i;
        for (std::size_t i = pixels * 4; i < target.size(); ++i)
            ASSERT_EQ(target[i], 0xAB) << pixels << " pixels: written past the end at byte " << i;
    }
}

TEST(FfmpegDecoder, Nv12PlanesKeepStridesAndRoundChromaRowsDown) {
    const VideoFrame frame = first_frame("odd_3x5_yuv444p.mkv", PixelFormat::Nv12);
    const auto* nv12 = frame.pixels.nv12();
    ASSERT_NE(nv12, nullptr);
    EXPECT_GE(nv12->y_stride, 3u);
    EXPECT_GE(nv12->uv_stride, 4u);  // two U,V pairs for three columns
    EXPECT_EQ(nv12->y.size(), nv12->y_stride * 5u);
    EXPECT_EQ(nv12->uv.size(), nv12->uv_stride * 3u);  // (5 + 1) / 2 chroma rows
    EXPECT_FALSE(nv12->full_range);
    EXPECT_EQ(nv12->matrix, ColorMatrix::Bt601);  // unspecified colour space, under 720 rows
}

TEST(FfmpegDecoder, Nv12RangeAndMatrixFollowTheSource) {
    struct Case {
        const char* clip;
        bool full_range;
        ColorMatrix matrix;
    };
    for (const Case& c : {Case{"h264_64x48.mp4", false, ColorMatrix::Bt601},
                          Case{"h264_yuvj420p_64x48.mp4", true, ColorMatrix::Bt601},
                          Case{"h264_bt2020_64x48.mp4", false, ColorMatrix::Bt2020}}) {
        const VideoFrame frame = first_frame(c.clip, PixelFormat::Nv12);
        ASSERT_NE(frame.pixels.nv12(), nullptr) << c.clip;
        EXPECT_EQ(frame.pixels.nv12()->full_range, c.full_range) << c.clip;
        EXPECT_EQ(frame.pixels.nv12()->matrix, c.matrix) << c.clip;
    }
}

TEST(FfmpegDecoder, MatrixChoiceTable) {
    struct Case {
        int color_space;
        int height;
        ColorMatrix matrix;
    };
    const Case cases[] = {
        {AVCOL_SPC_BT709, 480, ColorMatrix::Bt709},       {19, 480, ColorMatrix::Bt709},
        {40, 100, ColorMatrix::Bt709},                    {AVCOL_SPC_FCC, 1080, ColorMatrix::Bt601},
        {AVCOL_SPC_BT470BG, 1080, ColorMatrix::Bt601},    {AVCOL_SPC_SMPTE170M, 2160, ColorMatrix::Bt601},
        {AVCOL_SPC_SMPTE240M, 1080, ColorMatrix::Bt601},  {AVCOL_SPC_BT2020_NCL, 480, ColorMatrix::Bt2020},
        {AVCOL_SPC_BT2020_CL, 2160, ColorMatrix::Bt2020}, {AVCOL_SPC_UNSPECIFIED, 719, ColorMatrix::Bt601},
        {AVCOL_SPC_UNSPECIFIED, 720, ColorMatrix::Bt709}, {AVCOL_SPC_RGB, 719, ColorMatrix::Bt601},
        {AVCOL_SPC_RESERVED, 1080, ColorMatrix::Bt709},   {AVCOL_SPC_YCGCO, 576, ColorMatrix::Bt601},
        {11, 1080, ColorMatrix::Bt709},                   {18, 240, ColorMatrix::Bt601},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_matrix(c.color_space, c.height), c.matrix) << c.color_space << " @ " << c.height;
    EXPECT_EQ(sws_coefficient_set(ColorMatrix::Bt709), 1);
    EXPECT_EQ(sws_coefficient_set(ColorMatrix::Bt601), 5);
    EXPECT_EQ(sws_coefficient_set(ColorMatrix::Bt2020), 9);
}

TEST(FfmpegDecoder, FullRangeFromPixelFormatOrColourRange) {
    EXPECT_TRUE(is_full_range(AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED));
    EXPECT_TRUE(is_full_range(AV_PIX_FMT_YUVJ440P, AVCOL_RANGE_MPEG));
    EXPECT_TRUE(is_full_range(AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG));
    EXPECT_FALSE(is_full_range(AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED));
}

// The same rules for a stream described by the names FFmpeg's tools print, which is how the
// conversions read a source as the player does.
TEST(FfmpegDecoder, MatrixAndRangeByNameFollowTheSameRules) {
    struct MatrixCase {
        const char* color_space;
        int height;
        ColorMatrix matrix;
    };
    const MatrixCase matrices[] = {
        {"bt709", 480, ColorMatrix::Bt709},     {"smpte170m", 1080, ColorMatrix::Bt601},
        {"bt470bg", 720, ColorMatrix::Bt601},   {"bt2020nc", 480, ColorMatrix::Bt2020},
        {"unknown", 719, ColorMatrix::Bt601},   {"unknown", 720, ColorMatrix::Bt709},
        {"", 480, ColorMatrix::Bt601},          {"no such space", 1080, ColorMatrix::Bt709},
    };
    for (const auto& c : matrices)
        EXPECT_EQ(choose_matrix_named(c.color_space, c.height), c.matrix) << c.color_space << " @ " << c.height;
    EXPECT_TRUE(is_full_range_named("yuvj420p", "unknown"));
    EXPECT_TRUE(is_full_range_named("yuv420p", "pc"));
    EXPECT_FALSE(is_full_range_named("yuv420p", "tv"));
    EXPECT_FALSE(is_full_range_named("yuv422p10le", "unknown"));
    EXPECT_FALSE(is_full_range_named("unknown", ""));
    for (const char* rgb : {"rgb24", "rgba", "rgb0", "gbrp", "gbrapf32le", "bgra"}) EXPECT_TRUE(is_rgb_pixel_format_named(rgb)) << rgb;
    for (const char* yuv : {"yuv420p", "yuva444p10le", "nv12", "gray", "unknown", ""})
        EXPECT_FALSE(is_rgb_pixel_format_named(yuv)) << yuv;
}

// The frame callback may keep a frame's buffers and hand back emptied pixels: those are not
// kept as a spare, so a spare kept from before serves the next frame, in RGBA as in NV12.
TEST(FfmpegDecoder, PixelsWhoseBuffersWereTakenLeaveTheKeptSpareInUse) {
    for (PixelFormat format : {PixelFormat::Rgba, PixelFormat::Nv12}) {
        auto decoder = open_decoder("hap_64x48.mov", format);
        auto first = decoder.next_frame();
        auto second = decoder.next_frame();
        ASSERT_TRUE(first && *first && second && *second);
        const auto first_buffer = [&] {
            const FrameData& pixels = (*first)->pixels;
            return pixels.rgba() ? pixels.rgba()->data.data() : pixels.nv12()->y.data();
        }();
        decoder.recycle(std::move((*first)->pixels));
        FrameData taken = std::move((*second)->pixels);  // what the receiver keeps
        decoder.recycle(std::move((*second)->pixels));   // emptied pixels

        auto third = decoder.next_frame();
        ASSERT_TRUE(third && *third);
        const FrameData& pixels = (*third)->pixels;
        EXPECT_EQ(pixels.rgba() ? pixels.rgba()->data.data() : pixels.nv12()->y.data(), first_buffer)
            << to_string(format);
    }
}

// The times of `count` frames at 25 a second from 0.
std::vector<double> expected_times(std::size_t count) {
    std::vector<double> times;
    for (std::size_t i = 0; i < count; ++i) times.push_back(static_cast<double>(i) / 25.0);
    return times;
}

// The frames come one frame apart (25 a second), to the end, which stays until a seek to the
// start restarts them: the raw H.264 streams (B-frames, under their own name and a container's)
// carry no times, so the decoder counts them.
TEST(FfmpegDecoder, FramesComeOneFrameApartAndTheEndStaysUntilASeekRestarts) {
    const struct Case {
        const char* clip;
        std::size_t frames;
    } cases[] = {{"hap_64x48.mov", 25}, {"resume_h264_raw.h264", 75}, {"resume_h264_raw.mp4", 75}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        auto decoder = open_decoder(c.clip, PixelFormat::Rgba);
        std::vector<double> pts;
        for (;;) {
            auto frame = decoder.next_frame();
            ASSERT_TRUE(frame) << frame.error().display();
            if (!*frame) break;
            pts.push_back((*frame)->pts);
        }
        ASSERT_EQ(pts.size(), c.frames);
        const std::vector<double> expected = expected_times(pts.size());
        const auto apart = std::mismatch(pts.begin(), pts.end(), expected.begin(),
                                         [](double got, double want) { return std::fabs(got - want) < 1e-9; });
        EXPECT_TRUE(apart.first == pts.end()) << "frame " << (apart.first - pts.begin()) << " at " << *apart.first
                                            << " s, not " << *apart.second << " s";
        for (int again = 0; again < 2; ++again) {
            auto after_end = decoder.next_frame();
            ASSERT_TRUE(after_end);
            EXPECT_FALSE(*after_end);
        }
        ASSERT_TRUE(decoder.seek(0.0));
        for (std::size_t i = 0; i < 3; ++i) {
            auto restarted = decoder.next_frame();
            ASSERT_TRUE(restarted && *restarted);
            EXPECT_DOUBLE_EQ((*restarted)->pts, i / 25.0);
        }
    }
}

// After a seek, which lands at or before its target, the frames are the pictures an
// uninterrupted run gives from there, with the same times: a stream whose frames carry no times
// (the raw H.264 streams) included.
TEST(FfmpegDecoder, AfterASeekTheFramesAndTheirTimesAreThoseOfAnUninterruptedRun) {
    using testing_support::SeenFrame;
    constexpr std::size_t compared = 10;
    for (const char* clip : {"resume_h264.mp4", "resume_h264_raw.h264", "resume_h264_raw.mp4"}) {
        auto run_decoder = open_decoder(clip, PixelFormat::Rgba);
        std::vector<SeenFrame> run;
        for (;;) {
            auto frame = run_decoder.next_frame();
            ASSERT_TRUE(frame) << clip << ": " << frame.error().display();
            if (!*frame) break;
            run.push_back(testing_support::seen(**frame));
        }
        ASSERT_EQ(run.size(), 75u) << clip;
        for (const double target : {0.0, 1.5, 2.9}) {
            SCOPED_TRACE(std::string(clip) + " seek " + std::to_string(target));
            auto decoder = open_decoder(clip, PixelFormat::Rgba);
            for (int i = 0; i < 30; ++i) ASSERT_TRUE(decoder.next_frame());  // somewhere in the middle
            ASSERT_TRUE(decoder.seek(target));
            std::vector<SeenFrame> after;
            for (std::size_t i = 0; i < compared; ++i) {
                auto frame = decoder.next_frame();
                ASSERT_TRUE(frame) << frame.error().display();
                if (!*frame) break;
                after.push_back(testing_support::seen(**frame));
            }
            ASSERT_FALSE(after.empty()) << "nothing after the seek";
            EXPECT_LE(after.front().pts, target + 1e-9);
            const auto landed = std::find_if(run.begin(), run.end(),
                                             [&](const SeenFrame& f) { return f.pts == after.front().pts; });
            ASSERT_NE(landed, run.end()) << "no frame of the run has the time " << after.front().pts;
            const auto from = static_cast<std::size_t>(landed - run.begin());
            const std::vector<SeenFrame> expected(
                landed, run.begin() + static_cast<std::ptrdiff_t>(std::min(run.size(), from + compared)));
            EXPECT_EQ(after, expected);
        }
    }
}

TEST(FfmpegDecoder, SeekResumesAtOrBeforeTheTarget) {
    auto decoder = open_decoder("h264_320x240_2s_sound.mp4", PixelFormat::Nv12);
    ASSERT_TRUE(decoder.seek(1.5));
    auto frame = decoder.next_frame();
    ASSERT_TRUE(frame && *frame);
    EXPECT_LE((*frame)->pts, 1.5);  // from the key frame before the target
    EXPECT_GE((*frame)->pts, 0.9);
    EXPECT_NEAR(static_cast<double>(decoder.container_duration()) / 1e6, 2.0, 0.1);
}

// Clips whose clock starts well after 0, as broadcasts, cameras and muxers write them: MPEG
// transport streams from 3 s and from 600 s, and an MPEG program stream.
constexpr const char* late_clock_clips[] = {"broadcast_8s_from3s.ts", "broadcast_8s_from600s.ts", "program_8s.mpg"};

// A start time as ffprobe reports it: the container's (`of` "format") or a stream's ("v:0", "a:0").
double probed_start(const std::string& clip, const std::string& of) {
    const std::string entries = of == "format" ? "-show_entries format=start_time"
                                               : "-select_streams " + of + " -show_entries stream=start_time";
    const auto out = test_support::command_output("ffprobe -v error " + entries + " -of default=nw=1:nk=1 '" +
                                                  fixture(clip).string() + "'");
    const std::string text(out.begin(), out.end());
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        ADD_FAILURE() << clip << ": ffprobe gave no start time for " << of << ": '" << text << "'";
        return 0.0;
    }
}

// Every chunk of the clip's sound, at its own format.
std::vector<AudioChunk> all_sound(const std::string& clip) {
    std::vector<AudioChunk> chunks;
    auto decoder = AudioDecoder::open(fixture(clip).string());
    if (!decoder || !*decoder) {
        ADD_FAILURE() << clip << ": " << (decoder ? "no audio stream" : decoder.error().display());
        return chunks;
    }
    for (;;) {
        auto chunk = (*decoder)->next_frame();
        if (!chunk || !*chunk) {
            if (!chunk) ADD_FAILURE() << chunk.error().display();
            return chunks;
        }
        chunks.push_back(std::move(**chunk));
    }
}

// Picture and sound count from the start of the media (the container's start time): each
// stream's first time is where ffprobe says that stream starts after it, at most a frame from 0,
// and the last picture and the sound end at the duration.
TEST(MediaTime, PictureAndSoundCountFromTheStartOfTheMediaToItsDuration) {
    constexpr double frame = 1.0 / 25.0;
    for (const char* clip : late_clock_clips) {
        SCOPED_TRACE(clip);
        const double start = probed_start(clip, "format");
        ASSERT_GT(start, 0.5);  // the fault needs a clock that starts late
        auto decoder = open_decoder(clip, PixelFormat::Nv12);
        const double duration = static_cast<double>(decoder.container_duration()) / 1e6;
        std::vector<double> pts;
        for (;;) {
            auto next = decoder.next_frame();
            ASSERT_TRUE(next) << next.error().display();
            if (!*next) break;
            pts.push_back((*next)->pts);
            decoder.recycle(std::move((*next)->pixels));
        }
        ASSERT_EQ(pts.size(), 200u);
        EXPECT_NEAR(pts.front(), probed_start(clip, "v:0") - start, 1e-4);
        EXPECT_GE(pts.front(), 0.0);
        EXPECT_LE(pts.front(), frame);
        EXPECT_NEAR(pts.back() + frame, duration, frame);

        const std::vector<AudioChunk> sound = all_sound(clip);
        ASSERT_FALSE(sound.empty());
        EXPECT_NEAR(sound.front().pts, probed_start(clip, "a:0") - start, 1e-4);
        EXPECT_GE(sound.front().pts, 0.0);
        EXPECT_LE(sound.front().pts, frame);
        const AudioChunk& last = sound.back();
        const double sound_end = last.pts + static_cast<double>(last.samples.size() / last.channels) / last.sample_rate;
        EXPECT_NEAR(sound_end, duration, frame);
    }
}

// Frames `first` to `last` of the clip's picture as ffmpeg decodes them, in NV12, one after the other.
std::vector<std::uint8_t> ffmpeg_nv12_frames(const std::string& clip, int first, int last) {
    return test_support::command_output("ffmpeg -nostdin -loglevel error -i '" + fixture(clip).string() +
                                        "' -map 0:v -vf 'select=between(n\\," + std::to_string(first) + "\\," +
                                        std::to_string(last) + ")' -fps_mode passthrough -pix_fmt nv12 -f rawvideo -");
}

// A seek to 5 s reads at the media's start + 5 s, in the picture and in the sound: the frames
// after it are the pictures ffmpeg decodes at their times, from near 5 s (where the demuxer
// finds a point to decode from, within about a key-frame interval), and so is the sound.
TEST(MediaTime, ASeekToFiveSecondsReadsFiveSecondsAfterTheStartOfTheMedia) {
    constexpr double target = 5.0;
    constexpr int compared = 10;
    for (const char* clip : late_clock_clips) {
        SCOPED_TRACE(clip);
        const double video_start = probed_start(clip, "v:0") - probed_start(clip, "format");
        auto decoder = open_decoder(clip, PixelFormat::Nv12);
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(decoder.next_frame());  // somewhere before it
        ASSERT_TRUE(decoder.seek(target));
        std::vector<std::uint8_t> pictures;
        std::optional<double> first_time;
        for (int i = 0; i < compared; ++i) {
            auto next = decoder.next_frame();
            ASSERT_TRUE(next) << next.error().display();
            ASSERT_TRUE(*next) << "no frame after the seek";
            if (!first_time) first_time = (*next)->pts;
            EXPECT_NEAR((*next)->pts, *first_time + i / 25.0, 1e-4);
            append_packed(pictures, **next);
        }
        EXPECT_NEAR(*first_time, target, 1.5);
        const auto first = static_cast<int>(std::lround((*first_time - video_start) * 25.0));
        EXPECT_NEAR(*first_time, video_start + first / 25.0, 1e-4);
        const auto reference = ffmpeg_nv12_frames(clip, first, first + compared - 1);
        ASSERT_EQ(reference.size(), pictures.size());
        EXPECT_TRUE(pictures == reference) << "the frames from " << *first_time << " s are not ffmpeg's from frame "
                                           << first;

        auto sound = AudioDecoder::open(fixture(clip).string());
        ASSERT_TRUE(sound && *sound);
        ASSERT_TRUE((*sound)->next_frame());
        ASSERT_TRUE((*sound)->seek(target));
        auto chunk = (*sound)->next_frame();
        ASSERT_TRUE(chunk && *chunk);
        EXPECT_NEAR((*chunk)->pts, target, 0.5);
    }
}

TEST(FfmpegDecoder, FramesAfterASizeChangeFailWithInputChanged) {
    auto decoder = open_decoder("h264_size_change.h264", PixelFormat::Rgba);
    int good = 0;
    std::vector<StrandelError> errors;
    for (int call = 0; call < 40; ++call) {
        auto frame = decoder.next_frame();
        if (!frame) {
            errors.push_back(frame.error());
            continue;
        }
        if (!*frame) break;
        EXPECT_EQ((*frame)->width, 64u);
        ++good;
    }
    EXPECT_EQ(good, 5);
    ASSERT_EQ(errors.size(), 5u);  // the decoder stays usable: one error per later frame
    EXPECT_EQ(errors.front(), StrandelError::decode(ffmpeg::error_text(AVERROR_INPUT_CHANGED)));
}

// The decoder runs on several threads (FFmpeg's automatic count, or the playback count), so a
// file that one core cannot decode in real time still keeps pace; threading, buffer reuse and
// HAP's copy without the scaler must not change a single byte.
TEST(FfmpegDecoder, DecodesOnSeveralThreadsWithTheSingleThreadedBytes) {
    struct Case {
        const char* clip;
        PixelFormat format;
        const char* pix_fmt;
    };
    const bool several_cores = std::thread::hardware_concurrency() > 1;
    for (const auto threads : {ffmpeg::DecoderThreads::Auto, ffmpeg::DecoderThreads::Playback}) {
        for (const Case& c : {Case{"hap_64x48.mov", PixelFormat::Rgba, "rgba"},
                              Case{"hapq_64x48.mov", PixelFormat::Rgba, "rgba"},
                              Case{"hap_alpha_64x48.mov", PixelFormat::Rgba, "rgba"},
                              Case{"h264_320x240_2s_sound.mp4", PixelFormat::Nv12, "nv12"}}) {
            auto opened = FfmpegDecoder::open_inner(fixture(c.clip).string(), c.format, threads);
            ASSERT_TRUE(opened) << c.clip << ": " << opened.error().display();
            auto& decoder = *opened;
            if (several_cores) {
                EXPECT_GT(decoder.decoding_threads(), 1) << c.clip;
            }
            if (threads == ffmpeg::DecoderThreads::Playback) {
                EXPECT_EQ(decoder.decoding_threads(), std::min(2, ffmpeg::automatic_thread_count())) << c.clip;
            }
            const auto engine = engine_frames(decoder);
            const auto reference = ffmpeg_single_thread_frames(c.clip, c.pix_fmt);
            ASSERT_FALSE(reference.empty()) << c.clip;
            EXPECT_EQ(engine.size(), reference.size()) << c.clip;
            EXPECT_TRUE(engine == reference) << c.clip << ": the decoded bytes differ";
        }
    }
}

// Playback asks for two threads per 1080p30's worth of pixels a second, at least two, never
// more than the automatic count; a stream with no stated rate gets the automatic count.
TEST(PlaybackThreads, CountFollowsThePixelRateWithinTheAutomaticCount) {
    struct Case {
        int width, height;
        double fps;
        int automatic, expected;
    };
    for (const Case& c : {Case{1920, 1080, 30.0, 9, 2}, Case{1920, 1080, 30000.0 / 1001.0, 9, 2},
                          Case{1920, 1080, 25.0, 9, 2}, Case{1280, 720, 60.0, 9, 2}, Case{64, 48, 30.0, 9, 2},
                          Case{1920, 1080, 50.0, 9, 4}, Case{1920, 1080, 60.0, 9, 4}, Case{3840, 2160, 30.0, 9, 8},
                          Case{3840, 2160, 60.0, 9, 9}, Case{3840, 2160, 60.0, 16, 16}, Case{1920, 1080, 60.0, 3, 3},
                          Case{1920, 1080, 30.0, 1, 1}, Case{1920, 1080, 0.0, 9, 9}, Case{0, 0, 30.0, 9, 9}}) {
        EXPECT_EQ(ffmpeg::playback_thread_count(c.width, c.height, c.fps, c.automatic), c.expected)
            << c.width << "x" << c.height << "@" << c.fps << " automatic " << c.automatic;
    }
}

}  // namespace
}  // namespace strandel
