// The format a tool is told to read a person's file as: the one the tool itself would choose for
// a media file, and none at all for a file that lists other files or addresses, which is refused
// before any tool runs on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "job_command_support.h"
#include "support/fixtures.h"
#include "support/nested_open.h"
#include "video/child_process.h"
#include "video/preview_files.h"
#include "video/preview_transcode.h"
#include "video/probe.h"
#include "video/tests/scoped_temp_folder.h"
#include "video/tool_input.h"
#include "video/tool_location.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Far beyond what refusing a file takes; a call past it hangs.
constexpr std::chrono::seconds kHangBound{60};

// ffprobe's own name for the format of `path`, chosen without being told ("mov,mp4,...").
std::string format_ffprobe_chooses(const fs::path& path) {
    auto ffprobe = require_bin("ffprobe");
    if (!ffprobe) return "no ffprobe";
    ChildSpec spec;
    spec.program = *ffprobe;
    spec.args = {"-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", path.string()};
    auto run = run_and_collect(spec);
    if (!run || !run->status.success()) return "ffprobe failed";
    std::string name = run->out;
    while (!name.empty() && (name.back() == '\n' || name.back() == '"')) name.pop_back();
    if (!name.empty() && name.front() == '"') name.erase(0, 1);
    return name;
}

bool is_one_of_the_names(const std::string& name, const std::string& names) {
    const std::string padded = "," + names + ",";
    return padded.find("," + name + ",") != std::string::npos;
}

TEST(ToolInput, PutsTheFormatBeforeTheInput) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(with_input_format({"-y", "-i", "/m/a.mov", "out.mov"}, "mov"),
              (Args{"-y", "-f", "mov", "-i", "/m/a.mov", "out.mov"}));
    EXPECT_EQ(with_input_format({"-v", "quiet", "/m/a.mov"}, "matroska"),
              (Args{"-f", "matroska", "-v", "quiet", "/m/a.mov"}));
    EXPECT_EQ(with_input_format({"-y", "-i", "/m/a.mov"}, std::nullopt), (Args{"-y", "-i", "/m/a.mov"}));
}

// Media files in the containers the application opens, a raw stream under a container's name
// and a still picture: the name given is one of the names of the format ffprobe chooses by
// itself, and the probe told that name describes the file as before.
TEST(ToolInput, AMediaFileIsReadAsTheFormatTheToolWouldChoose) {
    const char* fixtures[] = {"h264_320x240_2s_sound.mp4", "hap_64x48.mov",       "resume_h264.mkv",
                              "resume_h264.avi",           "resume_mpeg2.mxf",    "resume_mpeg2.ts",
                              "resume_h264_raw.mp4",       "odd_3x5_yuv444p.mkv", "still_64x48.png",
                              "still_64x48.tga"};
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        const fs::path file = test_support::fixture(name);
        const std::string chosen = format_ffprobe_chooses(file);
        auto format = tool_input_format(file, ErrorCode::ProbeFailed);
        ASSERT_TRUE(format) << format.error().to_json_text();
        ASSERT_TRUE(*format);
        EXPECT_TRUE(is_one_of_the_names(**format, chosen)) << **format << " is not one of " << chosen;
        auto probed = probe_video(file);
        ASSERT_TRUE(probed) << probed.error().to_json_text();
        EXPECT_EQ(probed->container, chosen);
    }
    // What no demuxer recognises (an empty file under no known extension) is left to the tool,
    // which fails on it as ever.
    test_support::TempDir dir;
    std::ofstream(dir / "empty.clip").flush();
    auto unknown = tool_input_format(dir / "empty.clip", ErrorCode::ProbeFailed);
    ASSERT_TRUE(unknown) << unknown.error().to_json_text();
    EXPECT_FALSE(*unknown) << **unknown;
    auto probed = probe_video(dir / "empty.clip");
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().code, ErrorCode::ProbeFailed);
    EXPECT_TRUE(test_support::child_pids().empty());
}

// A picture that only the image-sequence reader takes (by its extension) is read as itself; under
// a name that reader takes as a pattern of numbered files it is refused, and the numbered file
// beside it is never opened.
TEST(ToolInput, AnImageNamedAsAPatternOfOtherFilesIsRefused) {
    test_support::TempDir dir;
    const fs::path still = test_support::fixture("still_64x48.tga");
    fs::copy_file(still, dir / "frame001.tga");
    fs::copy_file(still, dir / "frame%03d.tga");
    fs::copy_file(still, dir / "frame.tga");
    test_support::OpenWatch watch(dir / "frame001.tga");
    auto plain = tool_input_format(dir / "frame.tga", ErrorCode::ProbeFailed);
    ASSERT_TRUE(plain) << plain.error().to_json_text();
    EXPECT_EQ(*plain, std::optional<std::string>("image2"));
    auto pattern = probe_video(dir / "frame%03d.tga");
    ASSERT_FALSE(pattern);
    EXPECT_EQ(pattern.error().code, ErrorCode::ProbeFailed);
    EXPECT_NE(pattern.error().detail.value_or("").find("not a media file"), std::string::npos)
        << pattern.error().to_json_text();
    EXPECT_FALSE(watch.opened()) << "the numbered file was read";
    EXPECT_TRUE(test_support::child_pids().empty());
}

// Stand-ins for ffmpeg and ffprobe, first on the PATH while the object lives: each notes that it
// ran, then runs the real program.
class RecordedTools {
public:
    RecordedTools() {
        for (const char* name : {"ffmpeg", "ffprobe"}) {
            auto real = require_bin(name);
            if (!real) throw std::runtime_error(std::string("no ") + name);
            const fs::path script = tools_ / name;
            std::ofstream(script) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << runs().string() << "'\nexec '"
                                  << real->string() << "' \"$@\"\n";
            fs::permissions(script, fs::perms::owner_all);
        }
        path_.emplace(tools_.path().string() + ":" + std::getenv("PATH"));
    }
    fs::path runs() const { return tools_ / "runs"; }
    bool any_ran() const { return fs::exists(runs()); }

private:
    test_support::TempDir tools_;
    std::optional<test_support::ScopedPath> path_;
};

// Each kind of list, saved as "clip.mp4" beside another video that it names, is refused by the
// probe, a conversion, a full-length preview proxy and an image-sequence export, with each one's
// own failure, before any tool runs: the other video is never opened, nothing is written, and
// no child is left. The live playlist and manifest, which a tool would wait on or spin over
// without end, are refused as soon.
TEST(ToolInput, AListOfOtherFilesIsRefusedBeforeAnyToolRuns) {
    video_test::ScopedTempFolder temp;  // the preview proxies go there
    test_support::TempDir dir;
    const fs::path other = dir / "other.mp4";
    fs::copy_file(test_support::fixture("h264_320x240_2s_sound.mp4"), other);
    const fs::path clip = dir / "clip.mp4";
    test_support::OpenWatch watch(other);
    RecordedTools tools;
    testing::JobCommandApp app;
    std::uint64_t request = 0;

    struct Operation {
        const char* what;
        ErrorCode failure;
        std::function<AppError()> run;  // the error it answered
    };
    const Operation operations[] = {
        {"probe", ErrorCode::ProbeFailed,
         [&] {
             auto probed = probe_video(clip);
             return probed ? AppError::internal("probed") : probed.error();
         }},
        {"conversion", ErrorCode::ConvertFailed,
         [&] {
             return testing::answered_error(app.call(
                 "convert_video", {{"requestId", ++request}, {"srcPath", clip.string()},
                                   {"destPath", (dir / "out.mov").string()}, {"options", {{"format", "hapQ"}}}}));
         }},
        {"full-length preview proxy", ErrorCode::PreviewProxyFailed,
         [&] {
             auto handle = std::make_shared<PreviewJobHandle>();
             auto guard = PreviewJobHandle::reserve(handle, handle->begin_session_split().first);
             if (!guard) return guard.error();
             auto done = transcode_preview_inner(clip, *guard, std::nullopt, VideoMetadata{});
             return done ? AppError::internal("transcoded") : done.error();
         }},
        {"image-sequence export", ErrorCode::SequenceExportFailed,
         [&] {
             return testing::answered_error(app.call(
                 "export_image_sequence", {{"requestId", ++request}, {"srcPath", clip.string()}, {"format", "png"}}));
         }},
    };
    for (const test_support::ListKind& list : test_support::lists_naming_other_files()) {
        list.write(clip, other);
        for (const Operation& operation : operations) {
            const std::string row = std::string(list.what) + ", " + operation.what;
            SCOPED_TRACE(row);
            const AppError error = test_support::returns_within(row, kHangBound, operation.run);
            EXPECT_EQ(error.code, operation.failure) << error.to_json_text();
            EXPECT_NE(error.detail.value_or("").find("not a media file"), std::string::npos) << error.to_json_text();
            EXPECT_FALSE(watch.opened()) << "the other video was read";
            EXPECT_FALSE(tools.any_ran()) << "a tool ran on the list";
            EXPECT_EQ(testing::names_in(dir.path()), (std::set<std::string>{"clip.mp4", "other.mp4"}));
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(temp.proxies(), ec))
                EXPECT_FALSE(is_preview_file_name(entry.path().filename().string())) << entry.path();
            EXPECT_TRUE(test_support::child_pids().empty());
        }
    }
}

}  // namespace
}  // namespace kelvoro
