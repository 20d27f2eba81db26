/*
 * Checks how a media file becomes a VideoMetadata or an error value, from the small parsers up to
 * the probe_video command. The helper tests feed in plain strings, and the ProbeReport tests feed
 * ffprobe JSON to metadata_from_report without starting a process. The ProbeVideo tests run
 * ffprobe, or a shell script in its place, on real files. Some of them change the PATH or the
 * working directory, which the whole process shares, and put the old value back afterwards. The
 * last test goes through the dispatcher and the coroutine used for previews.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/testing/fake_app.h"
#include "support/fixtures.h"
#include "video/commands.h"
#include "video/probe.h"

using namespace kelvoro;
using nlohmann::json;
namespace fs = std::filesystem;

// A value without a slash is read as a plain number, and "1/2/3" gives 0.5 because what follows
// the second slash is ignored. An empty or zero denominator gives no value, so "0/0" never becomes
// NaN. Spaces are not trimmed, while a leading plus sign and an exponent are accepted.
TEST(ProbeHelpers, ParseFraction) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"25", 25.0},      {"30/", std::nullopt}, {"", std::nullopt},     {"1/2/3", 0.5},
        {"1/0", std::nullopt}, {"-1/1", -1.0},    {"0/0", std::nullopt},  {"30000/1001", 30000.0 / 1001},
        {" 25", std::nullopt}, {"25 ", std::nullopt}, {"+2.5e1", 25.0},   {"N/A", std::nullopt},
    };
    // Exact comparison works here: 30000/1001 is the same double division on both sides.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_fraction(text), expected) << text;
}

// Upper and lower case are treated alike. The near misses matter most: rgb0 has a fourth byte that
// is only padding and so has no alpha, while pal8 counts because palette entries can carry it.
TEST(ProbeHelpers, PixelFormatAlpha) {
    for (const char* yes : {"YUVA420P", "rgba64le", "gbrap", "ya8", "pal8", "argb", "ayuv64le", "yuv420p10le_alpha",
                            "rgba", "yuva444p12le", "vuya"})
        EXPECT_TRUE(pix_fmt_has_alpha(yes)) << yes;
    for (const char* no : {"yuv420p", "nv12", "rgb24", "gray", "unknown", "UNKNOWN", "", "rgb0"})
        EXPECT_FALSE(pix_fmt_has_alpha(no)) << no;
}

// Codec, pixel format and container must all fit. Eight-bit 4:2:0 passes, including the full-range
// yuvj420p, but the 10-bit form does not. The container may be a comma-separated list, and the
// comparison is case-sensitive, so "H264" and "MP4" are refused.
TEST(ProbeHelpers, DirectlyPlayable) {
    struct Case { const char *codec, *pix, *container; bool expected; };
    const Case cases[] = {
        {"h264", "yuvj420p", "mov,mp4,m4a,3gp,3g2,mj2", true},
        {"h264", "yuv420p10le", "mov,mp4,m4a,3gp,3g2,mj2", false},
        {"hevc", "yuv420p", "mov,mp4,m4a,3gp,3g2,mj2", false},
        {"h264", "yuv420p", "matroska,webm", false},
        {"H264", "yuv420p", "mp4", false},
        {"h264", "yuv420p", "mov, mp4", true},
        {"h264", "yuv420p", "MP4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_directly_playable(c.codec, c.pix, c.container), c.expected) << c.codec << c.pix << c.container;
}

TEST(ProbeReport, BecomesMetadataWithItsDefaults) {
    test_support::TempDir dir;
    const fs::path file = dir / "f.mov";
    // Five bytes, so a size of 5 in a result shows that it was taken from the file and not from
    // the report's 999 or 7.
    std::ofstream(file) << "12345";
    const std::string video_fields =
        R"("codec_type":"video","codec_name":"hap","width":64,"height":48,"pix_fmt":"rgba")";
    struct Case {
        const char* what;
        std::string report;
        json expected;  // metadata JSON, or an error JSON
    };
    // The first row has avg_frame_rate 0/0, so fps comes from r_frame_rate 25/1. In the second,
    // size is the number 7 and not text, so the file's 5 bytes are used, and the unreadable format
    // duration gives way to the stream's -1.5, kept with its sign. A width of 0 is accepted, while
    // 1920.0, -1 and text are errors, because the dimensions must be non-negative JSON integers.
    const Case cases[] = {
        {"everything present, audio stream first",
         R"({"streams":[{"codec_type":"audio","codec_name":"aac"},{)" + video_fields +
             R"(,"avg_frame_rate":"0/0","r_frame_rate":"25/1"}],"format":{"format_name":"mov,mp4","duration":"2.5","size":"999"}})",
         {{"codecName", "hap"}, {"container", "mov,mp4"}, {"width", 64}, {"height", 48}, {"fps", 25.0},
          {"durationSecs", 2.5}, {"fileSizeBytes", 999}, {"pixFmt", "rgba"}, {"hasAlpha", true}}},
        {"missing members fall back; size from the file; stream duration",
         R"({"streams":[{"codec_type":"video","width":0,"height":0,"avg_frame_rate":"0/0","r_frame_rate":"0/0","duration":"-1.5"}],"format":{"duration":"N/A","size":7}})",
         {{"codecName", "unknown"}, {"container", "unknown"}, {"width", 0}, {"height", 0}, {"fps", 0.0},
          {"durationSecs", -1.5}, {"fileSizeBytes", 5}, {"pixFmt", "unknown"}, {"hasAlpha", false}}},
        {"no duration that reads anywhere",
         R"({"streams":[{)" + video_fields + R"(,"duration":"N/A","avg_frame_rate":"30000/1001"}],"format":{"duration":" 1"}})",
         {{"codecName", "hap"}, {"container", "unknown"}, {"width", 64}, {"height", 48}, {"fps", 30000.0 / 1001},
          {"durationSecs", 0.0}, {"fileSizeBytes", 5}, {"pixFmt", "rgba"}, {"hasAlpha", true}}},
        {"audio only", R"({"streams":[{"codec_type":"audio"}],"format":{}})", {{"code", "noVideoStream"}}},
        {"streams not an array", R"({"streams":{"codec_type":"video"},"format":{}})", {{"code", "noVideoStream"}}},
        {"empty report", "{\n\n}", {{"code", "noVideoStream"}}},
        {"no format", R"({"streams":[{)" + video_fields + "}]}",
         {{"code", "internal"}, {"detail", "no format information."}}},
        {"float width", R"({"streams":[{"codec_type":"video","width":1920.0,"height":1}],"format":{}})",
         {{"code", "internal"}, {"detail", "could not read the width."}}},
        {"negative width", R"({"streams":[{"codec_type":"video","width":-1,"height":1}],"format":{}})",
         {{"code", "internal"}, {"detail", "could not read the width."}}},
        {"text height", R"({"streams":[{"codec_type":"video","width":1,"height":"1"}],"format":{}})",
         {{"code", "internal"}, {"detail", "could not read the height."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = metadata_from_report(c.report, file);
        // Success and failure are both turned into JSON, so one comparison covers every row. The
        // plain json type compares members by key, so their order plays no part here.
        EXPECT_EQ(r ? nlohmann::json(r->to_json()) : r.error().to_json(), c.expected);
    }
    // Only the prefix is pinned; the text after it describes the parse failure and is left open.
    auto bad = metadata_from_report("{oops", file);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().detail->starts_with("could not parse the ffprobe output: ")) << *bad.error().detail;
}

// The colour tags and the display turn the conversions need, read from real files; they stay
// out of the JSON form.
TEST(ProbeVideo, ReadsColourTagsAndTheDisplayTurn) {
    struct Case {
        const char* clip;
        const char* color_space;
        const char* color_range;
        double rotation;
    } cases[] = {
        {"h264_64x48.mp4", "unknown", "unknown", 0},
        {"colour_full_bt709.mp4", "bt709", "pc", 0},
        {"bars_1280x720_yuv_tagged.mov", "smpte170m", "tv", 0},
        {"shape_cw90.mp4", "unknown", "unknown", -90},
        {"shape_180.mp4", "unknown", "unknown", 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        auto probed = probe_video(test_support::fixture(c.clip));
        ASSERT_TRUE(probed);
        EXPECT_EQ(probed->color_space, c.color_space);
        EXPECT_EQ(probed->color_range, c.color_range);
        // Both sides lose their sign, so this pins the size of the turn but not its direction: -90
        // and 90 would both pass for shape_cw90.mp4.
        EXPECT_DOUBLE_EQ(std::abs(probed->rotation_degrees), std::abs(c.rotation));
        // Nine is the number of keys in the JSON form, so a colour or rotation member added to it
        // would fail here.
        EXPECT_EQ(probed->to_json().size(), 9u);
    }
}

// Comparing the dumped text pins the order as well as the defaults. A plain nlohmann::json object
// would sort its keys and put durationSecs ahead of width. The 0.0 values also show that fps and
// duration stay floating point.
TEST(ProbeReport, JsonKeysKeepTheirOrder) {
    VideoMetadata m;
    EXPECT_EQ(m.to_json().dump(),
              R"({"codecName":"unknown","container":"unknown","width":0,"height":0,"fps":0.0,"durationSecs":0.0,)"
              R"("fileSizeBytes":0,"pixFmt":"unknown","hasAlpha":false})");
}

TEST(ProbeVideo, DescribesGeneratedClips) {
    struct Case { const char* fixture; const char* codec; const char* pix; bool alpha; std::uint32_t w, h; };
    // Alpha follows the pixel format and not the codec: both Hap clips report codec "hap", but
    // rgb0 gives false and rgba true. The NotchLC clip counts as having alpha because its format
    // is yuva444p12le.
    const Case cases[] = {
        {"hap_64x48.mov", "hap", "rgb0", false, 64, 48},
        {"hap_alpha_64x48.mov", "hap", "rgba", true, 64, 48},
        {"hapq_64x48.mov", "hap", "rgb0", false, 64, 48},
        {"prores4444_alpha_64x48.mov", "prores", "yuva444p12le", true, 64, 48},
        {"notchlc_64x48.mov", "notchlc", "yuva444p12le", true, 64, 48},
        {"h264_64x48.mp4", "h264", "yuv420p", false, 64, 48},
        {"h264_64x48.mov", "h264", "yuv420p", false, 64, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const fs::path file = test_support::fixture(c.fixture);
        auto r = probe_video(file);
        ASSERT_TRUE(r) << r.error().to_json_text();
        EXPECT_EQ(r->codec_name, c.codec);
        EXPECT_EQ(r->pix_fmt, c.pix);
        EXPECT_EQ(r->has_alpha, c.alpha);
        EXPECT_EQ(r->width, c.w);
        EXPECT_EQ(r->height, c.h);
        // ffprobe reports the name of the demuxer, which handles MOV and MP4 alike, so both file
        // extensions give the same list.
        EXPECT_EQ(r->container, "mov,mp4,m4a,3gp,3g2,mj2");
        EXPECT_DOUBLE_EQ(r->fps, 25.0);
        EXPECT_NEAR(r->duration_secs, 1.0, 0.05);
        EXPECT_EQ(r->file_size_bytes, fs::file_size(file));
    }
    EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(ProbeVideo, BadInputIsAnErrorValue) {
    test_support::TempDir dir;
    struct Case { fs::path path; json expected; };
    // A directory is answered like a missing file. The file that is not media gives probeFailed
    // with a detail that is present but empty, so the key must still appear in the JSON.
    const Case cases[] = {
        {test_support::fixture("audio_only_44k_stereo.m4a"), {{"code", "noVideoStream"}}},
        {test_support::fixture("not_media.mov"), {{"code", "probeFailed"}, {"detail", ""}}},
        {dir / "missing.mov", {{"code", "fileNotFound"}}},
        {dir.path(), {{"code", "fileNotFound"}}},
    };
    for (const auto& c : cases) {
        auto r = probe_video(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().to_json(), c.expected) << c.path;
    }
    EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(ProbeVideo, WithoutFfprobeIsBinaryNotFound) {
    test_support::TempDir dir;
    const fs::path clip = test_support::fixture("hap_64x48.mov");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string saved = std::getenv("PATH");
    setenv("PATH", dir.path().c_str(), 1);
    auto r = probe_video(clip);
    // Restored before the assertions, since a failing ASSERT returns from the test at once and
    // later tests need the real PATH.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), json::parse(R"({"code":"binaryNotFound","params":{"name":"ffprobe"}})"));
}

namespace {

// A stand-in ffprobe alone on the PATH for the life of the object.
class FakeFfprobe {
public:
    // The PATH is replaced and not extended, so the body has to name external tools by full path,
    // as /bin/sleep does. The script also needs its execute permission set before it can be
    // started.
    explicit FakeFfprobe(const std::string& body) : saved_(std::getenv("PATH")) {
        const fs::path script = dir_ / "ffprobe";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        setenv("PATH", dir_.path().c_str(), 1);
    }
    // The destructor body runs before the members are destroyed, so the PATH stops pointing at the
    // folder before the folder goes.
    ~FakeFfprobe() { setenv("PATH", saved_.c_str(), 1); }

private:
    test_support::TempDir dir_;
    std::string saved_;
};

}  // namespace

// An ffprobe that never answers (a stalled mount, a pipe as a path) is killed at the bound;
// one that floods its error output is kept to the tail of it.
TEST(ProbeVideo, AHungOrFloodingFfprobeIsBounded) {
    const fs::path clip = test_support::fixture("hap_64x48.mov");
    {
        // With exec the sleep takes the shell's place, so the process that gets killed is the
        // sleep itself and no grandchild is left running.
        FakeFfprobe hang("exec /bin/sleep 1000");
        // The 500 ms bound keeps the test short and is the number that must come back in the
        // message.
        auto r = probe_video(clip, CollectLimits{std::chrono::milliseconds(500), 64 * 1024});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_json_text(),
                  AppError::internal("could not run ffprobe: timed out after 500 ms").to_json_text());
    }
    {
        // Writes 30,000,000 letters without a line break and then the real message. The shell
        // waits for the pipeline first, so the message is last and the kept tail has to end with
        // it, directly after some of the letters.
        FakeFfprobe flood("/usr/bin/head -c 30000000 /dev/zero | /usr/bin/tr '\\0' 'e' >&2; echo 'Invalid data found' >&2; exit 1");
        auto r = probe_video(clip);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::ProbeFailed);
        // The lines below dereference the detail, so the test has to stop here when there is none.
        ASSERT_TRUE(r.error().detail);
        EXPECT_EQ(r.error().detail->size(), CollectLimits{}.error_tail_bytes);
        EXPECT_TRUE(r.error().detail->ends_with("eeeInvalid data found\n"));
    }
    EXPECT_TRUE(test_support::child_pids().empty());
}

// A relative path that looks like an option or a protocol is probed as the file it names.
TEST(ProbeVideo, ARelativePathIsNeverReadAsAnOptionOrAProtocol) {
    test_support::TempDir dir;
    const fs::path clip = test_support::fixture("hap_64x48.mov");
    fs::copy_file(clip, dir / "-report");
    // The colon is in a folder name, so "pipe:0/a.mov" is a valid relative path and at the same
    // time looks like ffmpeg's pipe protocol.
    fs::create_directory(dir / "pipe:0");
    fs::copy_file(clip, dir / "pipe:0" / "a.mov");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto report = probe_video("-report");
    auto protocol = probe_video("pipe:0/a.mov");
    // Put back before the assertions, so a failed probe cannot leave later tests in this folder.
    fs::current_path(before);
    ASSERT_TRUE(report) << report.error().to_json_text();
    EXPECT_EQ(report->codec_name, "hap");
    ASSERT_TRUE(protocol) << protocol.error().to_json_text();
    EXPECT_EQ(protocol->codec_name, "hap");
    // "-report" as an option would have written ffprobe-*.log here.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"-report", "pipe:0"}));
}

namespace {
// The path is taken by value so that it lives in the coroutine frame across suspension. The app
// and the promise are only referred to and must outlive the coroutine.
asio::awaitable<void> probe_for_preview_into(AppHandle& app, std::string path,
                                             std::promise<AppResult<VideoMetadata>>* out) {
    auto r = co_await probe_for_preview(app, std::move(path));
    out->set_value(std::move(r));
}
}  // namespace

TEST(ProbeCommand, AnswersMetadataOrTheProbeError) {
    kelvoro::testing::FakeApp app;
    Dispatcher d;
    register_video_commands(d);
    const std::string clip = test_support::fixture("hap_alpha_64x48.mov").string();

    auto ok = kelvoro::testing::call(d, app, "probe_video", {{"path", clip}});
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["codecName"], "hap");
    EXPECT_EQ((*ok)["hasAlpha"], true);
    EXPECT_EQ(ok->size(), 9u);

    auto missing = kelvoro::testing::call(d, app, "probe_video", {{"path", clip + ".gone"}});
    ASSERT_FALSE(missing);
    // A probe failure reaches the caller as the same JSON object that AppError gives, with its
    // code intact.
    EXPECT_EQ(rejection_value(missing.error()), json({{"code", "fileNotFound"}}));

    auto no_arg = kelvoro::testing::call(d, app, "probe_video", json::object());
    ASSERT_FALSE(no_arg);
    // A missing argument is rejected with a plain string and not an AppError, so callers can meet
    // both forms.
    EXPECT_TRUE(std::holds_alternative<std::string>(no_arg.error()));

    std::promise<AppResult<VideoMetadata>> promise;
    app.runtime().spawn(probe_for_preview_into(app, clip, &promise));
    // Blocks until the coroutine has set its result, which keeps the promise and the app alive for
    // as long as it needs them.
    auto preview = promise.get_future().get();
    ASSERT_TRUE(preview);
    // The preview path returns the typed metadata, so the pixel format is read from the struct and
    // not from JSON.
    EXPECT_EQ(preview->pix_fmt, "rgba");
    EXPECT_TRUE(test_support::child_pids().empty());
}
