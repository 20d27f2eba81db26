// The form in which a path reaches ffmpeg and ffprobe: never an option, never a protocol.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fixtures.h"
#include "video/child_process.h"
#include "video/paths.h"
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

}  // namespace
}  // namespace kelvoro
