// The table generator run on a small page folder of its own: which scripts land in which digest
// list, and refusal of a folder without a page.
#include <glib.h>
#include <gtest/gtest.h>

#include "config/tests/config_test_support.h"
#include "support/fixtures.h"

namespace kelvoro::config {
namespace {

namespace fs = std::filesystem;

// Runs the generator; returns its exit status.
int run_embed_assets(const fs::path& pages, const fs::path& output) {
    // The tool path and the source folder come from build-time macros, so the test runs the
    // generator that this build names. The arguments go in the order tool, page folder, icon,
    // output file.
    const std::string tool = KELVORO_EMBED_ASSETS;
    const std::string icon = std::string(KELVORO_SOURCE_DIR) + "/resources/icons/32x32.png";
    std::vector<std::string> args = {tool, pages.string(), icon, output.string()};
    std::vector<char*> argv;
    // argv borrows the character buffers of args, so args must not grow or change until the spawn
    // has returned. The null pushed after the loop marks the end of the list for g_spawn_sync.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint status = -1;
    GError* error = nullptr;
    // No search-path flag is given, so the tool is taken as a path and not looked up in PATH.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, nullptr, nullptr,
                      &status, &error)) {
        // The failure is recorded here because -1 is also non-zero: a test that expects a refusal
        // would otherwise pass when the tool never started.
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

TEST(EmbedAssetsTool, ScriptFilesGoToEveryPageAndInlineScriptsToTheirPage) {
    test_support::TempDir temp;
    fs::create_directories(temp / "pages" / "assets");
    std::ofstream(temp / "pages" / "assets" / "app.js") << "export {};\n";
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // the tool runs. The tag in capitals and the query after app.js check that neither hides a
    // script.
    std::ofstream(temp / "pages" / "index.html")
        << "<html><head><script type=\"module\" crossorigin src=\"/assets/app.js?v=1\"></script></head>"
           "<body><SCRIPT>alert(1)</SCRIPT></body></html>";
    std::ofstream(temp / "pages" / "plain.html") << "<script src='assets/app.js'></script>";
    ASSERT_EQ(run_embed_assets(temp / "pages", temp / "table.cpp"), 0);

    const std::string source = testing::file_text(temp / "table.cpp");
    const std::string app = "'sha256-jmCbtxwguFjHfw6fkLsTGduEd7E/n5ZfGh4YUkv1CIE='";
    const std::string inline_alert = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
    EXPECT_NE(source.find("GLOBAL_DIGESTS[] = {\"" + app + "\"sv, };"), std::string::npos) << source;
    EXPECT_NE(source.find("PAGE_DIGESTS_0[] = {\"" + inline_alert + "\"sv, };"), std::string::npos);
    EXPECT_NE(source.find("{\"/index.html\"sv, std::span(PAGE_DIGESTS_0)}"), std::string::npos);
    // The only script of plain.html is app.js, which is already in the global list, so the page's
    // own list is empty.
    EXPECT_NE(source.find("{\"/plain.html\"sv, {}}"), std::string::npos);
    // 11 is the byte count of "export {};" plus its newline; changing that text changes this
    // number and the digest.
    EXPECT_NE(source.find("{\"/assets/app.js\"sv, std::span(FILE_0), 11}"), std::string::npos);
}

TEST(EmbedAssetsTool, FolderWithoutPageIsRefused) {
    test_support::TempDir temp;
    fs::create_directories(temp / "pages");
    // An HTML file is present but no index.html, so a page of another name is not enough. A
    // refusal must also leave no output file behind.
    std::ofstream(temp / "pages" / "other.html") << "<p></p>";
    EXPECT_NE(run_embed_assets(temp / "pages", temp / "table.cpp"), 0);
    EXPECT_FALSE(fs::exists(temp / "table.cpp"));
}

}  // namespace
}  // namespace kelvoro::config
