// The commands `convert_video` and `recommended_hap_chunks` end to end with the real ffmpeg
// and ffprobe: outputs, progress, cancellation, the order of the checks and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "job_command_support.h"
#include "support/fixtures.h"
#include "video/probe.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::names_in;
using testing::answered_error;
using testing::JobCommandApp;

// The file's exact bytes. A file that cannot be opened gives an empty string, so a comparison with
// known contents also fails when the file is gone.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The request as the command receives it. `options` is passed through untouched, in object or
// array form, so that tests can also send shapes the reader refuses.
json convert_args(std::uint64_t id, const fs::path& src, const fs::path& dest, json options) {
    return {{"requestId", id}, {"srcPath", src.string()}, {"destPath", dest.string()}, {"options", std::move(options)}};
}

using test_support::ScopedPath;

// Whatever way a test ends, by success, refusal, failure or cancel, no child process may be left
// and the job slot of the shared `app` must be free again.
class ConvertVideo : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(test_support::child_pids().empty());
        EXPECT_FALSE(app.jobs->handle->has_active_job());
    }

    test_support::TempDir dir;
    JobCommandApp app;
};

// One conversion and what ffprobe must report of its output. `options` is raw JSON, so a row can
// use the array form too.
struct Target {
    const char* source;
    const char* destination;
    json options;
    const char* codec;
    const char* pix_fmt;
};

TEST_F(ConvertVideo, ConvertsIntoEachFamilyAndReportsCompletionOnceTheFileIsInPlace) {
    // The pixel format is the one ffprobe reports, not always the one asked for: ProRes 4444 is
    // encoded with yuva444p10le, as its codec arguments say, yet reads back as yuva444p12le. The
    // NotchLC rows are there as sources only, since it is a format that can be decoded but not
    // written.
    const Target targets[] = {
        {"h264_64x48.mov", "out.mp4", {{"format", "h264"}}, "h264", "yuv420p"},
        {"hap_alpha_64x48.mov", "out.mov", {{"format", "proRes4444"}}, "prores", "yuva444p12le"},
        {"h264_64x48.mov", "out.mov", json::array({"hapQ", 4}), "hap", "rgb0"},
        {"notchlc_64x48.mov", "out.mov", {{"format", "hapQ"}}, "hap", "rgb0"},
        {"notchlc_64x48.mov", "out.mp4", {{"format", "h264"}}, "h264", "yuv420p"},
    };
    std::uint64_t id = 10;
    for (const auto& t : targets) {
        SCOPED_TRACE(t.options.dump());
        // A folder and an app for each target, so the listing and the progress checked below
        // belong to this run alone.
        test_support::TempDir out_dir;
        JobCommandApp fresh;
        fresh.watched = out_dir / t.destination;
        auto answer = fresh.call("convert_video",
                                 convert_args(++id, test_support::fixture(t.source), fresh.watched, t.options));
        ASSERT_TRUE(answer) << rejection_value(answer.error()).dump();
        // Success carries no data: the answer is JSON null, and the file itself is the result.
        EXPECT_EQ(*answer, json(nullptr));
        // The destination must be the only entry, which rules out a leftover part file as well as
        // a missing output.
        EXPECT_EQ(names_in(out_dir.path()), std::set<std::string>{t.destination});
        testing::expect_progress_completes(fresh.progress());
        auto probed = probe_video(fresh.watched);
        ASSERT_TRUE(probed);
        EXPECT_EQ(probed->codec_name, t.codec);
        EXPECT_EQ(probed->pix_fmt, t.pix_fmt);
        // The picture keeps the source's 64x48; a conversion does not scale it.
        EXPECT_EQ(probed->width, 64u);
        EXPECT_EQ(probed->height, 48u);
    }
}

TEST_F(ConvertVideo, CancelInTheMiddleLeavesNoOutputAndNoChild) {
    auto dest = dir / "out.mp4";
    auto responder = std::make_shared<testing::CapturingResponder>();
    // Dispatched with a responder instead of `call`, because the test has to go on and send the
    // cancel while the conversion is still running. The 30-second source keeps ffmpeg busy long
    // enough for that.
    ASSERT_TRUE(app.dispatcher.dispatch(
        "convert_video", convert_args(7, test_support::fixture("h264_640x360_30s.mp4"), dest, {{"format", "h264"}}),
        responder, app));
    // Wait for the first report of the running conversion, however slow the machine is.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 20 ms. A first report proves that ffmpeg is at work, so the cancel meets a
    // running job and not one that is still being checked.
    while (app.progress().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Tells a conversion that never reported within the limit apart from one that was cancelled
    // wrongly.
    ASSERT_FALSE(app.progress().empty());

    // The request id, 7, is what ties the cancel to the conversion. The cancel has its own answer,
    // and the conversion then answers its own caller with ConversionCancelled.
    auto cancelled = app.call("cancel_conversion", {{"requestId", 7}});
    ASSERT_TRUE(cancelled);
    auto answer = responder->wait(std::chrono::seconds(120));
    EXPECT_EQ(answered_error(answer), AppError(ErrorCode::ConversionCancelled));
    EXPECT_TRUE(names_in(dir.path()).empty());
    // A progress of 1.0 stands for a finished file, so a cancelled run must stay below it in all
    // its reports.
    for (const auto& p : app.progress()) EXPECT_LT(p.progress, 1.0);
}

TEST_F(ConvertVideo, AFailedRunLeavesAnExistingDestinationUntouched) {
    // ProRes has no tag in mp4: ffmpeg itself refuses.
    auto dest = dir / "out.mp4";
    // The temporary stream closes at the end of the statement, so the earlier file is complete on
    // disk before the conversion starts.
    std::ofstream(dest) << "earlier file";
    auto answer = app.call("convert_video",
                           convert_args(8, test_support::fixture("h264_64x48.mov"), dest, {{"format", "proRes422"}}));
    auto error = answered_error(answer);
    EXPECT_EQ(error.code, ErrorCode::ConvertFailed);
    ASSERT_TRUE(error.detail);
    // ffmpeg's own message proves that it ran and failed, so the untouched destination below is
    // the result of a failed run and not of an early refusal.
    EXPECT_NE(error.detail->find("Could not find tag for codec"), std::string::npos) << *error.detail;
    // The old bytes are still there and nothing lies beside them: a run may replace the
    // destination only once it has succeeded, and must clear away what it wrote until then.
    EXPECT_EQ(read_all(dest), "earlier file");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.mp4"});
}

// The text before the first line feed.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// ffmpeg's errors alone, without its banner: the reason is the detail's first line.
TEST_F(ConvertVideo, AFailedRunsDetailBeginsWithTheReason) {
    // Neither codec has a tag in mp4, so both get past the earlier checks and are refused by
    // ffmpeg itself.
    for (const char* format : {"proRes422", "hap"}) {
        SCOPED_TRACE(format);
        auto answer = app.call("convert_video", convert_args(8, test_support::fixture("h264_64x48.mov"), dir / "out.mp4",
                                                             {{"format", format}}));
        auto error = answered_error(answer);
        EXPECT_EQ(error.code, ErrorCode::ConvertFailed);
        ASSERT_TRUE(error.detail);
        // Stricter than a search of the whole detail: the reason has to stand in the first line,
        // where neither a banner nor other output may come before it.
        EXPECT_NE(first_line(*error.detail).find("Could not find tag for codec"), std::string::npos) << *error.detail;
        EXPECT_EQ(error.detail->find("ffmpeg version"), std::string::npos) << *error.detail;
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
}

// A size the format's encoder cannot take is refused before ffmpeg runs, with the rule and the
// source's size first; nothing is padded or scaled, and nothing is left beside the destination.
TEST_F(ConvertVideo, RefusesASizeTheFormatCannotTakeBeforeFfmpegRuns) {
    // `reason` is the complete first line of the detail. 1278 leaves 2 when divided by 4, and both
    // 1279 and 719 are odd.
    struct Case {
        const char* source;
        const char* destination;
        const char* format;
        const char* reason;
    } cases[] = {
        {"odd_1278x718_png.mov", "out.mov", "hap", "HAP needs a width and a height divisible by 4; the source is 1278x718."},
        {"odd_1279x719_png.mov", "out.mp4", "h264",
         "H.264 (4:2:0) needs an even width and an even height; the source is 1279x719."},
    };
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        app.watched = dir / c.destination;
        auto answer = app.call("convert_video",
                               convert_args(++id, test_support::fixture(c.source), app.watched, {{"format", c.format}}));
        auto error = answered_error(answer);
        EXPECT_EQ(error.code, ErrorCode::ConvertFailed);
        ASSERT_TRUE(error.detail);
        EXPECT_EQ(first_line(*error.detail), c.reason);
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
    // One app serves both rows, so this covers them together: no progress at all, as befits a
    // refusal before ffmpeg starts.
    EXPECT_TRUE(app.progress().empty());
}

TEST_F(ConvertVideo, RefusesTheSourceItselfUnderAnotherName) {
    auto src = dir / "clip.mov";
    fs::copy_file(test_support::fixture("h264_64x48.mov"), src);
    // Kept to show afterwards that the source was not written to through its other name.
    const auto original = read_all(src);
    fs::create_symlink(src, dir / "link.mov");
    // A symbolic link to the source, then the source's own path with a "." in it. Comparing the
    // two names as text would miss the link.
    for (const fs::path& dest : {dir / "link.mov", dir.path() / "." / "clip.mov"}) {
        SCOPED_TRACE(dest.string());
        auto answer = app.call("convert_video", convert_args(9, src, dest, {{"format", "hap"}}));
        EXPECT_EQ(answered_error(answer), AppError(ErrorCode::SameSourceAndDestination));
    }
    EXPECT_EQ(read_all(src), original);
    // Part files have names that begin with a dot, so a search for hidden entries finds one
    // without tripping over the clip and the link that belong here.
    EXPECT_TRUE(test_support::hidden_entries(dir.path()).empty());
}

TEST_F(ConvertVideo, ChecksFoldersBeforeAnyToolRuns) {
    test_support::TempDir empty;
    // With PATH set to an empty folder no tool can be found. An answer other than BinaryNotFound
    // therefore comes from a check made before the tools are looked up.
    ScopedPath no_tools(empty.path().string());
    auto src = test_support::fixture("h264_64x48.mov");
    // The folder "no" does not exist and has to be reported, not created.
    auto missing = app.call("convert_video", convert_args(1, src, dir / "no" / "out.mov", {{"format", "hap"}}));
    EXPECT_EQ(answered_error(missing), AppError(ErrorCode::DestinationDirectoryMissing));
    // A bare file name has no folder to check: the next check needs ffmpeg.
    auto bare = app.call("convert_video", convert_args(2, src, "kelvoro-bare-name-never-written.mov", {{"format", "hap"}}));
    EXPECT_EQ(answered_error(bare), AppError(ErrorCode::BinaryNotFound).with_param("name", "ffmpeg"));
    // A missing source is noticed before ffmpeg is looked for, or this would answer BinaryNotFound
    // like the request above.
    auto no_source = app.call("convert_video", convert_args(3, dir / "absent.mov", dir / "out.mov", {{"format", "hap"}}));
    EXPECT_EQ(answered_error(no_source), AppError(ErrorCode::FileNotFound));
    // A folder could never be replaced by the finished file: refused before anything runs.
    fs::create_directory(dir / "taken.mov");
    fs::create_directory_symlink(dir / "taken.mov", dir / "link.mov");
    // The link to a folder is refused just like the folder, so the check has to follow links.
    for (const char* folder : {"taken.mov", "link.mov"}) {
        auto answer = app.call("convert_video", convert_args(4, src, dir / folder, {{"format", "hap"}}));
        EXPECT_EQ(answered_error(answer), AppError(ErrorCode::InvalidDestinationPath)) << folder;
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link.mov", "taken.mov"}));
}

// Relative names that ffmpeg would read as an option or a protocol are converted as files.
TEST_F(ConvertVideo, ConvertsBetweenRelativePathsThatLookLikeOptionsOrProtocols) {
    fs::copy_file(test_support::fixture("h264_64x48.mov"), dir / "pipe:src.mov");
    fs::create_directory(dir / "-x");
    // The working directory belongs to the whole process. It is put back straight after the call
    // and before the first ASSERT, which would leave the test at once and keep later tests in a
    // temporary folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto answer = app.call("convert_video", convert_args(1, "pipe:src.mov", "-x/out.mov", {{"format", "hap"}}));
    fs::current_path(before);
    ASSERT_TRUE(answer) << rejection_value(answer.error()).dump();
    // Probed by its absolute path, so this check does not depend on how relative names are
    // handled.
    auto metadata = probe_video(dir / "-x" / "out.mov");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->codec_name, "hap");
    EXPECT_EQ(names_in(dir / "-x"), (std::set<std::string>{"out.mov"}));
}

TEST_F(ConvertVideo, ChecksEncodersBeforeProbingTheSource) {
    // An ffmpeg without any H.264 encoder, which the installed one cannot show.
    test_support::TempDir tools;
    {
        // The inner block closes the script before it is used; Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream fake(tools / "ffmpeg");
        // Prints the same list for any arguments, with HAP and ProRes but no H.264 encoder. The
        // quoted 'EOF' stops the shell from expanding anything in the text.
        fake << "#!/bin/sh\ncat <<'EOF'\nEncoders:\n V..... = Video\n ------\n"
                " V....D hap                  Vidvox Hap\n V....D prores_ks            Apple ProRes\nEOF\n";
    }
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    // A source without video would fail the probe with NoVideoStream, so the answer shows which of
    // the two checks came first.
    auto audio_only = test_support::fixture("audio_only_48k_mono.wav");
    {
        // The fake's folder goes in front of the existing PATH, so it hides the real ffmpeg while
        // `cat` and the other tools can still be found.
        ScopedPath fake_ffmpeg(tools.path().string() + ":" + std::getenv("PATH"));
        auto answer = app.call("convert_video", convert_args(1, audio_only, dir / "out.mp4", {{"format", "h264"}}));
        EXPECT_EQ(answered_error(answer), AppError(ErrorCode::EncoderMissing).with_param("encoder", "H.264"));
    }
    // The same source with a format whose encoder is present: the encoder check passes and the
    // probe now finds that there is no video.
    auto answer = app.call("convert_video", convert_args(2, audio_only, dir / "out.mov", {{"format", "hap"}}));
    EXPECT_EQ(answered_error(answer).code, ErrorCode::NoVideoStream);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(ConvertVideo, RefusesUnreadableOptionsBeforeReservingTheSlot) {
    auto src = test_support::fixture("h264_64x48.mov");
    // A wrong array length, an unknown format name and a negative count, each turned down while
    // the arguments are read.
    for (json options : {json::array({"hap"}), json::array({"hap", 4, 1}), json({{"format", "HAP"}}),
                         json({{"format", "hap"}, {"hapChunks", -1}})}) {
        SCOPED_TRACE(options.dump());
        auto answer = app.call("convert_video", convert_args(5, src, dir / "out.mov", options));
        ASSERT_FALSE(answer);
        // A refusal of the arguments is plain text, unlike the AppError that a conversion answers
        // with.
        EXPECT_TRUE(std::holds_alternative<std::string>(answer.error()));
    }
    // The same id was never reserved, so a cancel of it is remembered and refuses it next.
    auto cancelled = app.call("cancel_conversion", {{"requestId", 5}});
    ASSERT_TRUE(cancelled);
    // These options are valid and the source exists, so only the remembered cancel of id 5 can
    // refuse the request.
    auto answer = app.call("convert_video", convert_args(5, src, dir / "out.mov", {{"format", "hap"}}));
    EXPECT_EQ(answered_error(answer), AppError(ErrorCode::ConversionCancelled));
}

TEST_F(ConvertVideo, ChunkCountOutOfRangeIsRefusedWithItsLimits) {
    // 65 is a readable count, so it gets past the options reader and is refused only when the HAP
    // arguments are built, with the limit and the count in the error.
    auto answer = app.call("convert_video", convert_args(4, test_support::fixture("h264_64x48.mov"), dir / "out.mov",
                                                         {{"format", "hapQ"}, {"hapChunks", 65}}));
    EXPECT_EQ(answered_error(answer),
              AppError(ErrorCode::ChunksOutOfRange).with_param("max", "64").with_param("value", "65"));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RecommendedHapChunksCommand, AnswersAtOnceAndRefusesMalformedSizes) {
    JobCommandApp app;
    // One row above 1920x1080, the largest size that gets 1 chunk, so the answer is 4. It comes as
    // a bare number.
    auto answer = app.call("recommended_hap_chunks", {{"width", 1920}, {"height", 1081}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json(4));
    // A missing height, a negative width and a fractional width: both sizes are required and must
    // be whole numbers from zero up.
    for (json args : {json{{"width", 1920}}, json{{"width", -1}, {"height", 2}}, json{{"width", 1.5}, {"height", 2}}}) {
        auto refused = app.call("recommended_hap_chunks", args);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::holds_alternative<std::string>(refused.error()));
    }
}

}  // namespace
}  // namespace kelvoro
