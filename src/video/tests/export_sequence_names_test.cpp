// Names of an image-sequence export: the format argument, the output folder and the final
// frame names.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/fixtures.h"
#include "video/export_sequence.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lists one level, with subfolders and dot names included. A folder that cannot be opened throws,
// which fails the calling test.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(ImageSequenceFormatReader, AcceptsExactNamesAndTheNullObjectForm) {
    EXPECT_EQ(*json_to_image_sequence_format("png"), ImageSequenceFormat::Png);
    EXPECT_EQ(*json_to_image_sequence_format(json::parse(R"({"exr": null})")), ImageSequenceFormat::Exr);
    // Letter case matters, the object form takes null as its value and just one key, and a bare
    // null or a number is no format.
    for (const char* bad : {R"("PNG")", R"("jpg")", R"({"exr": 1})", R"({"png": null, "exr": null})", "0", "null"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json_to_image_sequence_format(json::parse(bad)));
    }
}

TEST(ImageSequenceOutputDir, PlacesStemFramesBesideTheSource) {
    struct Case { const char* source; const char* folder; };
    // Only the last extension goes, so a.b.mov gives a.b_frames. A leading dot belongs to the
    // name, a trailing slash is ignored, and a bare file name gets "./" in front.
    const Case cases[] = {
        {"/v/clip.mov", "/v/clip_frames"},
        {"clip.mov", "./clip_frames"},
        {"/v/.hidden", "/v/.hidden_frames"},
        {"/v/a.b.mov", "/v/a.b_frames"},
        {"/v/name.", "/v/name_frames"},
        {"/v/clip.mov/", "/v/clip_frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto dir = image_sequence_output_dir(c.source);
        ASSERT_TRUE(dir);
        EXPECT_EQ(dir->string(), c.folder);
    }
    // The first three have no file name to build on, and the last is not valid UTF-8.
    for (const char* bad : {"/", "", "/v/..", "/v/\xff\xfe.mov"}) {
        SCOPED_TRACE(bad);
        auto dir = image_sequence_output_dir(bad);
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error(), AppError(ErrorCode::InvalidSourcePath));
    }
}

TEST(PrefixSequenceFiles, RenamesEachFrameOnceAndLeavesOtherFilesAlone) {
    test_support::TempDir dir;
    // Renaming inside a folder while it is being listed can bring a new name up again as another
    // entry. With 120 frames a second prefix has a fair chance to show, and the search for
    // "clip_clip_" below would find it.
    for (int i = 1; i <= 120; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%05d.png", i);
        std::ofstream(dir / name) << i;
    }
    std::ofstream(dir / "notes.txt") << "x";
    // Differs from a frame only in the case of its extension, so the test needs a file system that
    // tells the two names apart.
    std::ofstream(dir / "00001.PNG") << "x";
    fs::create_directory(dir / "sub.png");

    ASSERT_TRUE(prefix_sequence_files(dir.path(), "clip", "png"));

    auto names = names_in(dir.path());
    // 120 frames, the two other files and the folder sub.png.
    EXPECT_EQ(names.size(), 123u);
    EXPECT_TRUE(names.count("clip_00001.png"));
    EXPECT_TRUE(names.count("clip_00120.png"));
    EXPECT_TRUE(names.count("notes.txt"));
    EXPECT_TRUE(names.count("00001.PNG"));
    EXPECT_TRUE(names.count("sub.png"));
    for (const auto& n : names) EXPECT_EQ(n.find("clip_clip_"), std::string::npos) << n;
    // Frame 42 was written with its own number as content, so this shows that the renaming kept
    // each number with its picture.
    std::ifstream in(dir / "clip_00042.png");
    int content = 0;
    in >> content;
    EXPECT_EQ(content, 42);
}

TEST(PrefixSequenceFiles, FailsAsInternalWhenTheFolderCannotBeListed) {
    test_support::TempDir dir;
    auto r = prefix_sequence_files(dir / "absent", "clip", "png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    // rfind with position 0 looks at the start of the text only; what the system adds after the
    // prefix is left open.
    EXPECT_EQ(r.error().detail->rfind("could not read the image sequence output: ", 0), 0u) << *r.error().detail;
}

TEST(PrefixSequenceFiles, RefusesAFrameNameThatIsNotUtf8) {
    test_support::TempDir dir;
    std::ofstream(dir / "\xff.png") << "x";
    auto r = prefix_sequence_files(dir.path(), "clip", "png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError(ErrorCode::InvalidSourcePath));
}

}  // namespace
}  // namespace kelvoro
