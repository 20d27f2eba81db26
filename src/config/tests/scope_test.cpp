/*
 * Checks what the configuration lets through: URLs that may be opened, paths matched by globs, and
 * files read from a resource folder. The first two are tables of input and expected verdict. The
 * resource tests share a fixture that lays out a small tree with links, then ask for paths in
 * several spellings, first through the resolver and then through the reader built for the same
 * folder. All but the glob table use the one shared context, which is built on first use.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/tests/config_test_support.h"
#include "support/fixtures.h"

namespace kelvoro::config {
namespace {

namespace fs = std::filesystem;
using testing::context;

TEST(OpeningScope, OnlyTheFourUrlPatternsPass) {
    const std::pair<std::string_view, bool> cases[] = {
        {"mailto:someone@example.com", true},
        {"tel:+81-3-0000-0000", true},
        {"http://example.com/a/b?c=d", true},
        {"https://example.com", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com", false},
        {"https:/example.com", false},
        {" https://example.com", false},
        {"/usr/bin/xterm", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed_for_opening(context(), url), allowed) << url;
}

TEST(OpeningScope, PathGlobsKeepSingleStarsWithinOneFolder) {
    const std::tuple<std::string_view, std::string_view, bool, bool> cases[] = {
        {"/r/**", "/r/a/b/c.txt", true, true},
        {"/r/**", "/r/", true, true},
        {"/r/**", "/r", true, false},
        {"/r/**", "/rx/a", true, false},
        {"/r/*.txt", "/r/a.txt", true, true},
        {"/r/*.txt", "/r/a/b.txt", true, false},
        {"http://*", "http://a/b/c", false, true},
    };
    for (const auto& [pattern, text, path_like, match] : cases)
        EXPECT_EQ(glob_match(pattern, text, path_like), match) << pattern << " " << text;
}

// A resource folder with a file, a subfolder, a file beside the folder and links out of it.
class ResourceScope : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(resources / "sub");
        write(resources / "notes.txt", "inside");
        write(temp / "secret.txt", "outside");
        // The name begins with "res", so a plain text comparison of path prefixes would wrongly
        // count this sibling as inside the resource folder.
        fs::create_directories(temp / "res-evil");
        write(temp / "res-evil" / "x.txt", "outside");
        // Two links lead out, one to a file and one to the parent folder; the third stays inside
        // and must keep working.
        fs::create_symlink(temp / "secret.txt", resources / "escape.txt");
        fs::create_symlink(temp.path(), resources / "sub" / "up");
        fs::create_symlink(resources / "notes.txt", resources / "sub" / "alias.txt");
    }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    test_support::TempDir temp;
    // Initialised from temp, so it has to be declared after it.
    fs::path resources = temp / "res";
};

TEST_F(ResourceScope, PathsInsideTheFolderPass) {
    // The temporary folder may itself lie behind a link, so the expected path is made canonical
    // before it is compared with the resolver's answer.
    const fs::path inside = fs::canonical(resources / "notes.txt");
    for (const fs::path& requested :
         {fs::path("notes.txt"), fs::path("sub//../notes.txt"), fs::path("./sub/../notes.txt"),
          fs::path("sub/alias.txt"), resources / "notes.txt", fs::path(resources.string() + "//notes.txt")}) {
        auto resolved = resolve_resource_read(context(), resources, requested);
        ASSERT_TRUE(resolved) << requested << ": " << resolved.error();
        EXPECT_EQ(*resolved, inside) << requested;
    }
    auto text = read_resource_text(context(), resources, "sub/alias.txt");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "inside");
}

// Covers plain climbing, absolute paths, links, a path that re-enters the folder before leaving
// it, and one that climbs through a folder that does not exist. Each error must say "outside", so
// a mere not-found failure does not count.
TEST_F(ResourceScope, PathsLeavingTheFolderAreRefused) {
    for (const fs::path& requested :
         {fs::path("../secret.txt"), fs::path("sub/../../secret.txt"), temp / "secret.txt", fs::path("/etc/passwd"),
          fs::path("escape.txt"), fs::path("sub/up/secret.txt"), fs::path("../res-evil/x.txt"),
          fs::path("../res/../secret.txt"), fs::path("missing/../../secret.txt")}) {
        auto resolved = resolve_resource_read(context(), resources, requested);
        EXPECT_FALSE(resolved) << requested << " resolved to " << (resolved ? resolved->string() : "");
        if (!resolved) {
            EXPECT_NE(resolved.error().find("outside"), std::string::npos) << resolved.error();
        }
        EXPECT_FALSE(read_resource_text(context(), resources, requested)) << requested;
    }
}

TEST_F(ResourceScope, MissingFilesAndFoldersAreFailuresNotEmptyTexts) {
    EXPECT_FALSE(read_resource_text(context(), resources, "missing.txt"));
    // On Linux a folder can be opened like a file and fails only when read, which could pass for
    // an empty text.
    EXPECT_FALSE(read_resource_text(context(), resources, "sub"));
    EXPECT_FALSE(read_resource_text(context(), temp / "no-such-folder", "notes.txt"));
}

TEST(ResourceFiles, TheShippedNoticesAreReadable) {
    for (const auto& file : context().bundle.resource_files) {
        auto text = read_resource_text(context(), KELVORO_SOURCE_DIR, file);
        ASSERT_TRUE(text) << file << ": " << text.error();
        EXPECT_GT(text->size(), 500u) << file;
    }
}

}  // namespace
}  // namespace kelvoro::config
