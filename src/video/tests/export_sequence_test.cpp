// The command `export_image_sequence` end to end with the real ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "job_command_support.h"
#include "support/fixtures.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::answered_error;
using testing::JobCommandApp;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The names an export should leave, counted from 1 and padded to five digits: ("clip", 2, "png")
// gives clip_00001.png and clip_00002.png.
std::set<std::string> numbered(const std::string& stem, int count, const std::string& ext) {
    std::set<std::string> names;
    for (int i = 1; i <= count; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%05d", i);
        names.insert(stem + "_" + number + "." + ext);
    }
    return names;
}

class ExportImageSequence : public ::testing::Test {
protected:
    // The output folder is made beside the source, so the fixture is copied into the temporary
    // folder to keep the frames out of the fixture directory.
    fs::path place_clip(const std::string& name) {
        auto clip = dir / name;
        fs::copy_file(test_support::fixture("frames10_64x48.mov"), clip);
        return clip;
    }
    // Runs after each test while `dir` still exists, and catches an ffmpeg or ffprobe that was
    // left running or not reaped.
    void TearDown() override { EXPECT_TRUE(test_support::child_pids().empty()); }

    test_support::TempDir dir;
    JobCommandApp app;
};

TEST_F(ExportImageSequence, WritesEveryFrameAsANamedPngIntoTheFramesFolder) {
    auto clip = place_clip("clip.mov");
    // Set before the call because the app looks at this path whenever a progress event arrives;
    // the reports are judged by it below.
    app.watched = dir / "clip_frames";
    auto answer = app.call("export_image_sequence", {{"requestId", 1}, {"srcPath", clip.string()}, {"format", "png"}});
    ASSERT_TRUE(answer) << rejection_value(answer.error()).dump();
    EXPECT_EQ(*answer, json((dir / "clip_frames").string()));
    EXPECT_EQ(names_in(dir / "clip_frames"), numbered("clip", 10, "png"));
    // names_in lists dot names too, so a work folder left behind would show up here.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"clip.mov", "clip_frames"}));
    testing::expect_progress_completes(app.progress());
    std::ifstream frame(dir / "clip_frames" / "clip_00001.png", std::ios::binary);
    char magic[4] = {};
    frame.read(magic, 4);
    // A PNG file starts with a byte that is not text, followed by the letters PNG, hence the
    // offset of one.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST_F(ExportImageSequence, WritesExrFramesAndNamesHiddenSourcesAfterTheirWholeName) {
    auto clip = place_clip(".hidden");
    auto answer = app.call("export_image_sequence",
                           {{"requestId", 2}, {"srcPath", clip.string()}, {"format", {{"exr", nullptr}}}});
    ASSERT_TRUE(answer) << rejection_value(answer.error()).dump();
    EXPECT_EQ(*answer, json((dir / ".hidden_frames").string()));
    EXPECT_EQ(names_in(dir / ".hidden_frames"), numbered(".hidden", 10, "exr"));
    // Reads the last of the ten frames, so the content is checked at the far end of the sequence
    // and not just its name.
    std::ifstream frame(dir / ".hidden_frames" / ".hidden_00010.exr", std::ios::binary);
    unsigned char magic[4] = {};
    frame.read(reinterpret_cast<char*>(magic), 4);
    EXPECT_EQ(std::vector<unsigned char>(magic, magic + 4), (std::vector<unsigned char>{0x76, 0x2f, 0x31, 0x01}));
}

TEST_F(ExportImageSequence, RefusesAnExistingFolderBeforeLookingAtTheSource) {
    // Not media at all: a probe would fail with another code.
    auto clip = dir / "clip.mov";
    std::ofstream(clip) << "not a movie";
    fs::create_directory(dir / "clip_frames");
    std::ofstream(dir / "clip_frames" / "mine.txt") << "keep";
    auto answer = app.call("export_image_sequence", {{"requestId", 3}, {"srcPath", clip.string()}, {"format", "png"}});
    // The source would fail a probe, so getting this code shows that the folder check comes first.
    // The user's file stays, and no hidden work folder was made.
    EXPECT_EQ(answered_error(answer), AppError(ErrorCode::OutputFolderExists));
    EXPECT_EQ(names_in(dir / "clip_frames"), std::set<std::string>{"mine.txt"});
    EXPECT_TRUE(test_support::hidden_entries(dir.path()).empty());
}

TEST_F(ExportImageSequence, AFailingFfmpegLeavesNeitherFolder) {
    auto clip = dir / "clip.nut";
    fs::copy_file(test_support::fixture("undecodable_320x200.nut"), clip);
    auto answer = app.call("export_image_sequence", {{"requestId", 4}, {"srcPath", clip.string()}, {"format", "png"}});
    auto error = answered_error(answer);
    EXPECT_EQ(error.code, ErrorCode::SequenceExportFailed);
    ASSERT_TRUE(error.detail);
    // The reason must come from ffmpeg's own error output, which speaks of the decoder it lacks
    // for this clip.
    EXPECT_NE(error.detail->find("Decoder"), std::string::npos) << *error.detail;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"clip.nut"});
    // A report of 1.0 means that the output is in place, so a failed export must not send one.
    for (const auto& p : app.progress()) EXPECT_LT(p.progress, 1.0);
}

TEST_F(ExportImageSequence, ChecksTheSourceInsideTheReservation) {
    auto answer = app.call("export_image_sequence",
                           {{"requestId", 5}, {"srcPath", (dir / "absent.mov").string()}, {"format", "png"}});
    EXPECT_EQ(answered_error(answer), AppError(ErrorCode::FileNotFound));
    EXPECT_TRUE(names_in(dir.path()).empty());
    // The source is checked after the job has been reserved, so this failure has to give the slot
    // back and remove whatever the reservation put on disk.
    EXPECT_FALSE(app.jobs->handle->has_active_job());
}

TEST_F(ExportImageSequence, RefusesAFormatNameInOtherLetters) {
    auto clip = place_clip("clip.mov");
    auto answer = app.call("export_image_sequence", {{"requestId", 6}, {"srcPath", clip.string()}, {"format", "PNG"}});
    ASSERT_FALSE(answer);
    // An unknown format is refused while the arguments are read, which answers with plain text and
    // not an AppError. Nothing has been created by then.
    EXPECT_TRUE(std::holds_alternative<std::string>(answer.error()));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"clip.mov"});
}

}  // namespace
}  // namespace kelvoro
