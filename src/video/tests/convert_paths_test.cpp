// Telling the source and the destination of a conversion apart.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fixtures.h"
#include "video/convert.h"

namespace kelvoro {
namespace {

namespace fs = std::filesystem;

// Leaves a closed file of one byte, so the path resolves when it is compared. An existing file
// would be overwritten.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// True when the pair is refused, and the refusal must then be for being the same file; a failure
// of another kind fails the test even where a refusal is expected.
bool refused(const fs::path& a, const fs::path& b) {
    auto r = ensure_distinct_paths(a, b);
    if (r) return false;
    EXPECT_EQ(r.error(), AppError(ErrorCode::SameSourceAndDestination));
    return true;
}

TEST(EnsureDistinctPaths, RefusesEveryNameOfTheSameFile) {
    test_support::TempDir dir;
    fs::create_directory(dir / "d");
    touch(dir / "d" / "a.mov");
    touch(dir / "d" / "b.mov");
    fs::create_symlink(dir / "d" / "a.mov", dir / "link.mov");
    fs::create_hard_link(dir / "d" / "a.mov", dir / "d" / "A.mov");
    // Plain text, so that "/./", "//" and "/../" are joined exactly as written.
    const std::string d = (dir / "d").string();

    EXPECT_TRUE(refused(d + "/a.mov", d + "/a.mov"));
    EXPECT_TRUE(refused(d + "/a.mov", d + "/./a.mov"));
    EXPECT_TRUE(refused(d + "/a.mov", d + "//a.mov"));
    EXPECT_TRUE(refused(d + "/a.mov", dir / "link.mov"));
    EXPECT_TRUE(refused(d + "/a.mov", d + "/../d/a.mov"));
    // Two names, one file: what a case-insensitive volume makes of "A.mov" and "a.mov".
    EXPECT_TRUE(refused(d + "/a.mov", d + "/A.mov"));

    EXPECT_FALSE(refused(d + "/a.mov", d + "/b.mov"));
    // The usual conversion: the destination does not exist yet, and that alone must not count as a
    // clash.
    EXPECT_FALSE(refused(d + "/a.mov", d + "/new.mov"));
}

TEST(EnsureDistinctPaths, ComparesPathsAsGivenWhenEitherDoesNotResolve) {
    test_support::TempDir dir;
    const std::string d = dir.path().string();
    // Neither name exists, so the text decides. Doubled slashes, "." and a trailing slash make no
    // difference, while the next line shows that a change of case does.
    EXPECT_TRUE(refused(d + "/missing.mov", d + "//./missing.mov/"));
    EXPECT_FALSE(refused(d + "/missing.mov", d + "/Missing.mov"));
    // ".." is compared as it stands, not resolved.
    EXPECT_FALSE(refused(d + "/x/../missing.mov", d + "/missing.mov"));
    EXPECT_TRUE(refused("missing.mov", "missing.mov"));
}

}  // namespace
}  // namespace kelvoro
