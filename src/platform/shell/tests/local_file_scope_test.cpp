/*
 * Checks which files a LocalFileScope lets through when one file can be spelled in many ways:
 * through links, "..", doubled separators or names not written yet. The fixture lays out a fresh
 * tree, and each test builds a scope and puts questions to it about paths inside and outside the
 * `temp` folder. Configured patterns come first; grants and refusals of single files are then laid
 * over them, and a refusal outlasts any grant made after it in these tests.
 */
#include "platform/shell/local_file_scope.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using shell::LocalFileScope;

namespace {

// The folders are made first because an ofstream creates only the file, and would fail silently in
// a missing folder.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A scope whose "$TEMP" is a fresh folder `temp`, with a sibling folder `outside` the scope.
class LocalFileScopeTest : public ::testing::Test {
protected:
    LocalFileScopeTest() {
        touch(root / "temp" / "clip.mp4");
        touch(root / "temp" / "sub" / "deep.mov");
        touch(root / "temp" / ".hidden");
        touch(root / "outside" / "a.mov");
        touch(root / "outside" / "b.mov");
        // The two links cross the scope's border in opposite directions. A check that looked at
        // the spelled path instead of the link's target would get both wrong.
        fs::create_symlink(root / "outside" / "a.mov", root / "temp" / "link-out.mov");
        fs::create_symlink(root / "temp" / "clip.mp4", root / "outside" / "link-in.mp4");
    }
    // An empty list of patterns gives a scope whose answers rest only on later calls such as
    // allow_file and forbid_file.
    LocalFileScope make(std::vector<std::string> patterns) {
        return LocalFileScope(patterns, {{"$TEMP", root.path() / "temp"}});
    }
    fs::path temp() const { return root.path() / "temp"; }
    fs::path outside() const { return root.path() / "outside"; }

    test_support::TempDir root;
};

TEST_F(LocalFileScopeTest, PatternsMatchCanonicalPathsOnly) {
    auto scope = make({"$TEMP/**"});
    // Joining strings instead of paths allows a case such as t + "X/clip.mp4", a sibling folder
    // whose name merely begins with the scope folder's name.
    const std::string t = temp().string(), o = outside().string();
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {t + "/clip.mp4", true},
        {t + "/sub/deep.mov", true},
        {t + "/.hidden", true},
        {t + "/not-yet-written.mp4", true},
        {t, true},
        {t + "//sub///deep.mov", true},
        {t + "/sub/../clip.mp4", true},
        {o + "/link-in.mp4", true},             // a link from outside into the scope
        {o + "/a.mov", false},
        {t + "/../outside/a.mov", false},       // ".." out of the scope
        {t + "/sub/../../outside/b.mov", false},
        {t + "/link-out.mov", false},           // a link inside pointing out of it
        {t + "X/clip.mp4", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
}

TEST_F(LocalFileScopeTest, WildcardsStayInsideOneComponent) {
    auto scope = make({"$TEMP/*.mp4", "$TEMPX/**", "$HOME/**", "relative/**"});
    EXPECT_TRUE(scope.is_allowed(temp() / "clip.mp4"));
    EXPECT_FALSE(scope.is_allowed(temp() / "sub" / "deep.mov"));
    // Unlike deep.mov, this name has the right extension, so only the extra folder level can be
    // the reason for the refusal.
    EXPECT_FALSE(scope.is_allowed(temp() / "sub" / "x.mp4"));
    EXPECT_FALSE(scope.is_allowed(outside() / "a.mov"));
    // A relative pattern must not be completed with the process's current folder.
    EXPECT_FALSE(scope.is_allowed(fs::current_path() / "relative" / "x"));
}

TEST_F(LocalFileScopeTest, SingleFilesAreAllowedAndForbiddenForGood) {
    auto scope = make({"$TEMP/**"});
    const fs::path a = outside() / "a.mov";
    ASSERT_TRUE(scope.allow_file(outside() / "." / "a.mov"));
    EXPECT_TRUE(scope.is_allowed(a));
    EXPECT_TRUE(scope.is_allowed(temp() / "link-out.mov"));  // the same file by a link
    EXPECT_FALSE(scope.is_allowed(outside() / "b.mov"));
    EXPECT_FALSE(scope.is_forbidden(a));

    // Forbidden through a link spelling: the file itself is forbidden, and stays so.
    ASSERT_TRUE(scope.forbid_file(temp() / "link-out.mov"));
    // None of these spellings was used in the call that forbade the file, so they match only if
    // both sides are resolved to the same file.
    for (const fs::path& spelling : {a, fs::path(outside().string() + "//a.mov"), temp() / ".." / "outside" / "a.mov"}) {
        EXPECT_TRUE(scope.is_forbidden(spelling)) << spelling;
        EXPECT_FALSE(scope.is_allowed(spelling)) << spelling;
    }
    // Success here means that the path could be resolved, not that the file is now allowed: the
    // earlier refusal still holds.
    ASSERT_TRUE(scope.allow_file(a));
    EXPECT_FALSE(scope.is_allowed(a));
    EXPECT_TRUE(scope.is_forbidden(a));

    // Forbidding wins over the configured patterns too.
    ASSERT_TRUE(scope.forbid_file(temp() / "sub" / ".." / "clip.mp4"));
    EXPECT_FALSE(scope.is_allowed(temp() / "clip.mp4"));
    EXPECT_FALSE(scope.is_allowed(outside() / "link-in.mp4"));
    EXPECT_TRUE(scope.is_allowed(temp() / "sub" / "deep.mov"));
}

// allow_file names the file it allowed by its canonical path; forbidding that path later
// resolves nothing again, so a link re-pointed meanwhile changes nothing.
TEST_F(LocalFileScopeTest, AnAllowedCanonicalPathIsForbiddenExactly) {
    auto scope = make({});
    fs::create_symlink(outside() / "a.mov", outside() / "link.mov");
    auto allowed = scope.allow_file(outside() / "link.mov");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(*allowed, fs::canonical(outside() / "a.mov"));
    // From here on the link leads to b.mov. Forbidding by the link's name would now hit b.mov and
    // leave a.mov granted, which is why the path returned by allow_file is used.
    fs::remove(outside() / "link.mov");
    fs::create_symlink(outside() / "b.mov", outside() / "link.mov");

    scope.forbid_canonical_file(*allowed);
    EXPECT_TRUE(scope.is_forbidden(outside() / "a.mov"));
    EXPECT_TRUE(scope.forbids_canonical(*allowed));
    EXPECT_FALSE(scope.is_forbidden(outside() / "link.mov"));
    EXPECT_FALSE(scope.forbids_canonical(fs::canonical(outside() / "b.mov")));
}

TEST_F(LocalFileScopeTest, TrailingSeparatorsNameTheSameFile) {
    auto scope = make({});
    // The empty last part leaves a separator at the end of the path. Neither `gone` nor the file
    // exists, so the refusal must hold for a name that has nothing on disk yet.
    ASSERT_TRUE(scope.forbid_file(outside() / "gone" / "later.mov" / ""));
    EXPECT_TRUE(scope.is_forbidden(outside() / "gone" / "later.mov"));
    EXPECT_TRUE(scope.is_forbidden(outside().string() + "/gone//later.mov"));
    EXPECT_FALSE(scope.is_forbidden(outside() / "gone"));
}

TEST_F(LocalFileScopeTest, UnresolvablePathsAreNeitherGrantedNorServed) {
    auto scope = make({"$TEMP/**"});
    fs::create_symlink(temp() / "loop-b", temp() / "loop-a");
    fs::create_symlink(temp() / "loop-a", temp() / "loop-b");
    const fs::path looped = temp() / "loop-a" / "clip.mp4";
    auto allowed = scope.allow_file(looped);
    ASSERT_FALSE(allowed);
    EXPECT_NE(allowed.error().find("loop-a"), std::string::npos) << allowed.error();
    EXPECT_FALSE(scope.forbid_file(looped));
    EXPECT_FALSE(scope.is_allowed(looped));
    // Nothing was recorded for this path, so is_forbidden is false while is_allowed is false too.
    // A caller must not read "not forbidden" as "allowed".
    EXPECT_FALSE(scope.is_forbidden(looped));
    EXPECT_FALSE(scope.allow_file(""));
}

}  // namespace
