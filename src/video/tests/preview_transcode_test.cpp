/*
 * Checks how a preview proxy is made, from the ffmpeg command line to the finished file. A test
 * brings a handle to a session, reserves a guard that owns a job entry and a file in the proxies
 * folder, runs transcode_preview_inner into it, and then commits or drops the guard. Commit passes
 * the file to the handle, which deletes it when the session changes; dropping the guard deletes it
 * at once. The tests therefore end by looking for leftover proxy files, and for leftover child
 * processes in the fixture.
 */
#include "video/preview_transcode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>

#include "support/fixtures.h"
#include "video/preview_files.h"
#include "video/probe.h"
#include "video/tests/scoped_temp_folder.h"

using namespace kelvoro;
namespace fs = std::filesystem;

namespace {

using video_test::ScopedTempFolder;

// The proxy files in `dir`, none when it is missing (other test folders may lie there too).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code the iterator of an unreadable folder equals the end iterator, so the loop
    // body is skipped and nothing is thrown.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (is_preview_file_name(e.path().filename().string())) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

using test_support::ScopedPath;

// The source's probe, as the preview commands hand it over; an empty description when it fails.
VideoMetadata probed_or_none(const fs::path& source) {
    auto probed = probe_video(source);
    return probed ? *probed : VideoMetadata{};
}

// Sessions advance by one per call, so 2 takes two rounds from a new handle at 0. The clean-ups
// are dropped because no jobs exist yet. The handle is shared because reserve takes it in that
// form.
std::shared_ptr<PreviewJobHandle> handle_at_session(std::uint64_t session) {
    auto handle = std::make_shared<PreviewJobHandle>();
    while (handle->session() < session) (void)handle->begin_session_split();
    return handle;
}

class PreviewTranscode : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(test_support::child_pids().empty()); }
    ScopedTempFolder temp;
};

TEST(PreviewArgs, QuickClipAndFullProxyCommandLines) {
    // The 95 characters end at force_divisible_by=2, counting each escaped backslash once. The
    // colour conversion and setparams text in the expected line come after it.
    EXPECT_EQ(kPreviewScaleFilter.size(), 95u);
    // No colour tags are set, and the expected line then reads the input as limited-range bt709.
    // For 3840x2160 the filter's box is 1920 by 1920, and keeping the aspect ratio inside it gives
    // 1920x1080.
    VideoMetadata source;
    source.width = 3840;
    source.height = 2160;
    source.pix_fmt = "yuv420p";
    const std::vector<std::string> quick =
        preview_transcode_args("/m/in.mov", 3.0, H264Backend::Libx264, "/t/out.mp4", source);
    const std::vector<std::string> expected = {
        "-y", "-i", "/m/in.mov", "-t", "3", "-map", "0:v:0", "-map", "0:a?", "-vf",
        "scale=w=min(1920\\,iw):h=min(1920\\,ih):force_original_aspect_ratio=decrease:force_divisible_by=2"
        ":in_color_matrix=bt709:in_range=limited:out_color_matrix=bt709:out_range=limited,"
        "setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac",
        "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
        "-movflags", "+faststart", "/t/out.mp4"};
    EXPECT_EQ(quick, expected);

    // Without a time limit the -t pair is left out altogether, so the whole source is converted.
    auto full = preview_transcode_args("/m/in.mov", std::nullopt, H264Backend::VideoToolbox, "/t/out.mp4", source);
    EXPECT_EQ(std::find(full.begin(), full.end(), "-t"), full.end());
    const std::vector<std::string> toolbox = {"-c:v", "h264_videotoolbox", "-q:v", "50", "-pix_fmt", "yuv420p",
                                              "-c:a", "aac"};
    EXPECT_EQ(preview_encoder_args(H264Backend::VideoToolbox), toolbox);
    EXPECT_EQ(preview_encoder_args(H264Backend::MediaFoundation)[1], "h264_mf");
}

TEST(PreviewArgs, TimeLimitIsThePlainShortestDecimal) {
    // 1e-7 and 1e21 are the values that usual number formatting would turn into exponent form; 3.0
    // must lose its fraction, and 0.1 must not grow extra digits.
    struct Case {
        double value;
        const char* text;
    } cases[] = {{3.0, "3"}, {0.5, "0.5"}, {2.25, "2.25"}, {0.1, "0.1"}, {1e-7, "0.0000001"},
                 {1e21, "1000000000000000000000"}, {120.0, "120"}};
    for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.value;
}

TEST_F(PreviewTranscode, StaleGenerationCreatesNoFile) {
    auto handle = handle_at_session(2);
    // The handle is at session 2 and the caller still holds 1, so the request is refused before a
    // file is created.
    auto guard = PreviewJobHandle::reserve(handle, 1);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), AppError(ErrorCode::PreviewCancelled));
    EXPECT_TRUE(names_in(temp.proxies()).empty());
}

TEST_F(PreviewTranscode, ReservationsGetTheirOwnFilesAndIdsAndReleaseDeletesThem) {
    auto handle = handle_at_session(1);
    auto first = PreviewJobHandle::reserve(handle, 1);
    auto second = PreviewJobHandle::reserve(handle, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), 1u);
    EXPECT_EQ(second->id(), 2u);
    EXPECT_NE(first->path(), second->path());
    // The file exists from the moment of reservation, which keeps its name taken before ffmpeg has
    // written anything.
    for (const auto& g : {&*first, &*second}) {
        EXPECT_EQ(g->path().parent_path(), temp.proxies());
        EXPECT_TRUE(is_preview_file_name(g->path().filename().string())) << g->path();
        EXPECT_TRUE(fs::is_regular_file(g->path()));
    }
    { auto dropped = std::move(*first); }
    // Destroying the first guard removed its file and its job entry; the second keeps id 2, so ids
    // are not renumbered.
    EXPECT_EQ(names_in(temp.proxies()).size(), 1u);
    handle->with_state([](PreviewJobState& s) {
        ASSERT_EQ(s.jobs.size(), 1u);
        EXPECT_EQ(s.jobs[0].id, 2u);
    });
    // A session change cancels the job: its commit is refused and nothing is kept.
    auto cleanup = handle->begin_session_split().second;
    finish_stop(std::move(cleanup));
    // The guard outlives the stop and can still be asked, which is how a worker holding it learns
    // that its result is no longer wanted.
    EXPECT_TRUE(second->is_cancelled());
    EXPECT_EQ(std::move(*second).commit().error(), AppError(ErrorCode::PreviewCancelled));
    EXPECT_TRUE(names_in(temp.proxies()).empty());
    handle->with_state([](PreviewJobState& s) { EXPECT_TRUE(s.jobs.empty() && s.kept_files.empty()); });
}

TEST_F(PreviewTranscode, CommitWithoutAFileFailsAndRemovesTheJob) {
    auto handle = handle_at_session(1);
    auto guard = PreviewJobHandle::reserve(handle, 1);
    ASSERT_TRUE(guard);
    // Stands for a transcode that left no output. The session is still current, so commit reports
    // PreviewProxyFailed and not PreviewCancelled.
    fs::remove(guard->path());
    auto committed = std::move(*guard).commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), AppError(ErrorCode::PreviewProxyFailed));
    handle->with_state([](PreviewJobState& s) { EXPECT_TRUE(s.jobs.empty() && s.kept_files.empty()); });
}

// Relative sources whose names ffmpeg would otherwise read as an option or a protocol.
TEST_F(PreviewTranscode, RelativeSourcesAreReadAsFiles) {
    test_support::TempDir media;
    const fs::path clip = test_support::fixture("h264_320x240_2s_sound.mp4");
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process. It has to be the media folder while the
    // bare names are probed and transcoded, and is put back after the loop.
    fs::current_path(media.path());
    for (const std::string name : {"-clip.mp4", "pipe:0.mp4", "concat:clip.mp4"}) {
        SCOPED_TRACE(name);
        fs::copy_file(clip, media / name);
        auto handle = handle_at_session(1);
        auto guard = PreviewJobHandle::reserve(handle, 1);
        ASSERT_TRUE(guard);
        auto done = transcode_preview_inner(name, *guard, 1.0, probed_or_none(name));
        ASSERT_TRUE(done) << done.error().detail.value_or("");
        auto kept = std::move(*guard).commit();
        ASSERT_TRUE(kept);
        auto probed = probe_video(*kept);
        ASSERT_TRUE(probed);
        EXPECT_EQ(probed->codec_name, "h264");
        // The limit of 1.0 passed above must show in the result; the tolerance allows for an end
        // that does not fall exactly on it.
        EXPECT_NEAR(probed->duration_secs, 1.0, 0.1);
        // The committed file now belongs to the handle, so ending the session deletes it and the
        // folder check after the loop finds nothing.
        finish_stop(handle->begin_session_split().second);
    }
    fs::current_path(previous);
    EXPECT_TRUE(names_in(temp.proxies()).empty());
}

TEST_F(PreviewTranscode, NoH264EncoderFailsBeforeAnyTranscodeStarts) {
    test_support::TempDir tools;
    const fs::path runs = tools / "runs";
    {
        // This script answers a call whose second argument is -encoders with a list that has no
        // H.264 entry, and logs the arguments of other calls to the runs file. If that file is
        // absent, no transcode was started.
        std::ofstream fake(tools / "ffmpeg");
        fake << "#!/bin/sh\nif [ \"$2\" = -encoders ]; then cat <<'EOF'\nEncoders:\n V..... = Video\n ------\n"
                " V....D hap                  Vidvox Hap\n V....D prores_ks            Apple ProRes\nEOF\nexit 0; fi\n"
                "echo \"$@\" >> '"
             << runs.string() << "'\nexit 0\n";
    }
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    // The folder goes in front of the existing PATH, so the script wins over a real ffmpeg while
    // ffprobe and cat are still found.
    ScopedPath path(tools.path().string() + ":" + std::getenv("PATH"));
    auto handle = handle_at_session(1);
    auto guard = PreviewJobHandle::reserve(handle, 1);
    ASSERT_TRUE(guard);
    auto done = transcode_preview_inner(test_support::fixture("hap_64x48.mov"), *guard, 3.0, probed_or_none(test_support::fixture("hap_64x48.mov")));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), AppError(ErrorCode::H264EncodeUnavailable));
    EXPECT_FALSE(fs::exists(runs));
    { auto dropped = std::move(*guard); }
    EXPECT_TRUE(names_in(temp.proxies()).empty());
}

TEST_F(PreviewTranscode, MissingSourceAndFailingToolAreReportedAndLeaveNoFile) {
    auto handle = handle_at_session(1);
    {
        // Each case has its own scope, so the guard is dropped and its file deleted before the
        // final folder check.
        auto guard = PreviewJobHandle::reserve(handle, 1);
        ASSERT_TRUE(guard);
        EXPECT_EQ(transcode_preview_inner(temp.path() / "absent.mov", *guard, 3.0, VideoMetadata{}).error(),
                  AppError(ErrorCode::FileNotFound));
    }
    {
        auto guard = PreviewJobHandle::reserve(handle, 1);
        ASSERT_TRUE(guard);
        // Here the source exists and ffmpeg itself fails, so the error must carry some detail
        // text, unlike the missing file above.
        auto done = transcode_preview_inner(test_support::fixture("not_media.mov"), *guard, 3.0, VideoMetadata{});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, ErrorCode::PreviewProxyFailed);
        EXPECT_FALSE(done.error().detail.value_or("").empty());
    }
    EXPECT_TRUE(names_in(temp.proxies()).empty());
}

}  // namespace
