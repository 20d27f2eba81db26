// The form in which a path reaches ffmpeg and ffprobe: never an option, never a protocol.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/fixtures.h"
#include "support/nested_open.h"
#include "video/child_process.h"
#include "video/convert.h"
#include "video/paths.h"
#include "video/preview_transcode.h"
#include "video/probe.h"
#include "video/tests/scoped_temp_folder.h"
#include "video/tool_location.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;

TEST(ToolFileArgument, PrefixesEveryRelativePathAndKeepsAbsoluteOnes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"-report", "./-report"},
        {"-x/out.mov", "./-x/out.mov"},
        {"pipe:0", "./pipe:0"},
        {"concat:a.mov|b.mov", "./concat:a.mov|b.mov"},
        {"http://example.invalid/a.mov", "./http://example.invalid/a.mov"},
        {"clip.mov", "./clip.mov"},
        {"./clip.mov", "././clip.mov"},
        {"../clip.mov", "./../clip.mov"},
        {"/abs/-x/pipe:1.mov", "/abs/-x/pipe:1.mov"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_file_argument(c.in), c.out) << c.in;
}

// The real ffprobe reads the prefixed names as files: "-report" writes no report and
// "pipe:0" does not read standard input; both just fail as missing files.
TEST(ToolFileArgument, RealFfprobeReadsThePrefixedNameAsAFile) {
    auto ffprobe = require_bin("ffprobe");
    ASSERT_TRUE(ffprobe.has_value());
    test_support::TempDir dir;
    for (const char* name : {"-report", "pipe:0"}) {
        ChildSpec spec;
        spec.program = *ffprobe;
        spec.args = {"-v", "error", tool_file_argument(name)};
        spec.working_dir = dir.path();
        auto run = run_and_collect(spec);
        ASSERT_TRUE(run.has_value()) << name;
        EXPECT_FALSE(run->status.success()) << name;
        EXPECT_NE(run->err.find("No such file or directory"), std::string::npos) << name << ": " << run->err;
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "ffprobe wrote a file into the working folder";
}

// A playlist naming an address, given to the tools as a file, is read through the file protocol,
// whose nested opens allow no network protocol: the probe, a conversion and a preview proxy of
// it all fail without reaching the address.
TEST(ToolFileArgument, APlaylistNamingAnAddressMakesNoToolReachIt) {
    video_test::ScopedTempFolder temp;  // the preview proxy goes there
    test_support::TempDir dir;
    test_support::ConnectionCounter listener;
    const fs::path clip = dir / "clip.mp4";
    test_support::write_playlist(clip, listener.url("seg0.ts"));
    auto ffmpeg = require_bin("ffmpeg");
    ASSERT_TRUE(ffmpeg.has_value());

    struct Run {
        const char* what;
        std::function<bool()> succeeded;
    };
    const Run runs[] = {
        {"probe", [&] { return probe_video(clip).has_value(); }},
        {"conversion",
         [&] {
             ChildSpec spec;
             spec.program = *ffmpeg;
             spec.args = convert_command_args(clip.string(), {"-c:v", "hap"}, (dir / "out.mov").string());
             auto run = run_and_collect(spec);
             return run.has_value() && run->status.success();
         }},
        {"preview proxy",
         [&] {
             auto handle = std::make_shared<PreviewJobHandle>();
             auto session = handle->begin_session_split();
             auto guard = PreviewJobHandle::reserve(handle, session.first);
             return guard.has_value() && transcode_preview_inner(clip, *guard, 1.0, VideoMetadata{}).has_value();
         }},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        const std::size_t connections = listener.connections();
        EXPECT_FALSE(run.succeeded());
        EXPECT_EQ(listener.connections(), connections) << "the address was reached";
    }
    EXPECT_TRUE(test_support::child_pids().empty());
}

}  // namespace
}  // namespace kelvoro
