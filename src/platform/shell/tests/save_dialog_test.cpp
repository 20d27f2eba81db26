/*
 * Checks, on literal inputs and without opening a dialog, how a path gets its default extension
 * and how a JSON filter list is reduced to usable entries.
 */
#include "platform/shell/save_dialog.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(WithDefaultExtension, CompletesOnlyNamesWithoutAnExtension) {
    struct Case {
        const char* path;
        const char* extension;
        const char* expected;
    };
    // Any text after a dot inside the file name counts as an extension, so "take.2" gains no
    // "mov"; a trailing dot is reused, not doubled, and an empty default adds nothing, not even a
    // dot.
    const Case cases[] = {
        {"/Movies/clip-converted", "mp4", "/Movies/clip-converted.mp4"},
        {"/Movies/clip-converted.mp4", "mp4", "/Movies/clip-converted.mp4"},
        {"/Movies/clip-converted.mkv", "mp4", "/Movies/clip-converted.mkv"},  // the user's own choice stays
        {"/Movies/take.2", "mov", "/Movies/take.2"},
        {"/Movies/clip.", "mov", "/Movies/clip.mov"},
        {"/Movies/.hidden", "mov", "/Movies/.hidden.mov"},  // a leading dot starts no extension
        {"/Mo.vies/clip", "mov", "/Mo.vies/clip.mov"},      // a dot in a folder name does not count
        {"/Movies/Été 2024 – clip", "mov", "/Movies/Été 2024 – clip.mov"},
        {"clip", "mp4", "clip.mp4"},
        {"/Movies/clip", "", "/Movies/clip"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_default_extension(c.path, c.extension), c.expected) << c.path;
}

TEST(ReadDialogFilters, KeepsOnlyPlainExtensionsAndSkipsMalformedEntries) {
    auto filters = read_dialog_filters(nlohmann::json::parse(R"([
        {"name": "MP4", "extensions": ["mp4"]},
        {"name": "Odd", "extensions": ["../x", "*", "", "m p4", 7, "mov"]},
        "not an object",
        {"name": 5, "extensions": "mov"}
    ])"));
    // The bare string is dropped, but the object with wrongly typed fields still counts; a shorter
    // result must stop here, before the indexing below.
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0].name, "MP4");
    EXPECT_EQ(filters[0].extensions, std::vector<std::string>{"mp4"});
    // Bad extensions go one by one: five of six are dropped and the filter stays.
    EXPECT_EQ(filters[1].extensions, std::vector<std::string>{"mov"});
    EXPECT_EQ(filters[2].name, "");
    // A lone string is not taken as a one-item list.
    EXPECT_TRUE(filters[2].extensions.empty());
    EXPECT_TRUE(read_dialog_filters(nlohmann::json::object()).empty());
}

}  // namespace
}  // namespace shell
