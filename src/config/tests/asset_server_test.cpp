/*
 * Requests paths through serve_asset and compares the answers with the files in the page build
 * folder, which must be the build that was embedded. Names of built files are looked up in the
 * table or in the page's own markup, since part of each name varies. Because an unknown path is
 * answered with the page instead of an error, the tests check the returned key to tell a real hit
 * from the fallback.
 */
#include <regex>
#include <set>

#include <glib.h>
#include <gtest/gtest.h>

#include "config/tests/config_test_support.h"

namespace kelvoro::config {
namespace {

namespace fs = std::filesystem;
using testing::context;
using testing::file_text;
using testing::page_build_dir;

// A failed request is recorded as a test failure and gives an empty response, so the caller's
// remaining checks run without touching a missing value.
AssetResponse serve(std::string_view path) {
    auto response = serve_asset(context(), path);
    EXPECT_TRUE(response) << (response ? "" : response.error());
    return response ? std::move(*response) : AssetResponse{};
}

// The one key under /assets/ with the given extension.
std::string asset_key(std::string_view extension) {
    // Finding a second match or none fails the calling test, so a build with two stylesheets, for
    // example, needs this lookup changed.
    std::string found;
    for (const auto& file : context().assets->files)
        if (file.key.starts_with("/assets/") && file.key.ends_with(extension)) {
            EXPECT_TRUE(found.empty()) << "two files end with " << extension;
            found = file.key;
        }
    EXPECT_FALSE(found.empty()) << "no file ends with " << extension;
    return found;
}

TEST(AssetServing, PagePathsAndUnknownPathsYieldThePage) {
    const std::string page = file_text(page_build_dir() / "index.html");
    ASSERT_FALSE(page.empty());
    // Covers three routes to the page: the empty and "/" paths, spellings that normalize to its
    // key, and paths naming no file. "/assets/" is of the last kind, as only files have keys.
    for (std::string_view path : {"", "/", "/index.html", "/index.html/", "index.html", "/no/such/file", "/assets/",
                                  "/assets/missing.js", "//"}) {
        SCOPED_TRACE(std::string(path));
        const auto response = serve(path);
        EXPECT_EQ(response.key, "/index.html");
        EXPECT_EQ(response.body, page);
        EXPECT_EQ(response.mime_type, "text/html");
        EXPECT_TRUE(response.csp.has_value());
    }
}

TEST(AssetServing, OneTrailingSlashIsIgnored) {
    const std::string css = asset_key(".css");
    const auto response = serve(css + "/");
    EXPECT_EQ(response.key, css);
    EXPECT_EQ(response.mime_type, "text/css");
    EXPECT_FALSE(response.csp.has_value());
    // The leading "/" is cut off because joining an absolute path would replace the build folder
    // instead of extending it.
    EXPECT_EQ(response.body, file_text(page_build_dir() / css.substr(1)));
    // One slash remains after the other is dropped, so the key is unknown and the page is served.
    EXPECT_EQ(serve(css + "//").key, "/index.html");
}

TEST(AssetServing, MimeTypeFollowsTheExtension) {
    // The last two cases have no extension: one has no dot, the other has it only in a folder
    // name.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},          {"/assets/index-a1.js", "text/javascript"},
        {"/assets/index-a1.css", "text/css"},  {"/assets/logo-128-a1.png", "image/png"},
        {"/kelvoro.svg", "image/svg+xml"},     {"/x.woff2", "font/woff2"},
        {"/README", "application/octet-stream"}, {"/a.b/file", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(mime_type_for(key), type) << key;
    EXPECT_EQ(serve(asset_key(".js")).mime_type, "text/javascript");
    EXPECT_EQ(serve(asset_key(".png")).mime_type, "image/png");
}

// Builds the source expression a policy uses for a script: the base64 form of the raw 32-byte
// digest, not of its hex text.
std::string sha256_source(const std::string& bytes) {
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                             bytes.size());
    guint8 digest[32];
    // Each byte takes two hex digits: for i = 1 these are characters 2 and 3.
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<guint8>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    g_free(hex);
    gchar* base64 = g_base64_encode(digest, sizeof digest);
    std::string source = "'sha256-" + std::string(base64) + "'";
    g_free(base64);
    return source;
}

TEST(AssetServing, PagePolicyIsTheProductionPolicyWithThePageScriptDigest) {
    const std::string page = file_text(page_build_dir() / "index.html");
    std::smatch script;
    // The capture starts after the leading "/", so it can be joined to the build folder as it is.
    ASSERT_TRUE(std::regex_search(page, script, std::regex(R"re(<script type="module" crossorigin src="/([^"]+)")re")));
    const std::string digest = sha256_source(file_text(page_build_dir() / script[1].str()));
    // 32 bytes encode to 44 base64 characters; "'sha256-" adds 8 and the closing quote 1, making
    // 53.
    EXPECT_EQ(digest.size(), 53u);

    // The digest follows 'self' directly because page_policy appends to the end of script-src; the
    // other directives stay as in production.
    EXPECT_EQ(*serve("/").csp,
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; script-src 'self' " + digest +
                  "; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://asset.localhost; "
                  "img-src 'self' asset: http://asset.localhost data:");
    // The page itself adds no digest of its own.
    for (const auto& own : context().assets->page_digests)
        if (own.page == "/index.html") {
            // With no digests of the page's own, the one expected above must come from the table's
            // global list.
            EXPECT_TRUE(own.digests.empty());
        }
}

// Comparing the two sets at the end finds both a built file missing from the table and a table
// entry with no file behind it.
TEST(AssetServing, EveryBuiltFileIsInTheTableAndDecompressesToItself) {
    std::set<std::string> built;
    for (const auto& entry : fs::recursive_directory_iterator(page_build_dir()))
        if (entry.is_regular_file()) built.insert("/" + fs::relative(entry.path(), page_build_dir()).generic_string());
    std::set<std::string> keys;
    for (const auto& file : context().assets->files) {
        keys.insert(std::string(file.key));
        SCOPED_TRACE(std::string(file.key));
        const auto response = serve(file.key);
        // If the lookup missed a key, the fallback would answer with the page and this comparison
        // would fail.
        EXPECT_EQ(response.key, file.key);
        EXPECT_EQ(response.body, file_text(page_build_dir() / std::string(file.key.substr(1))));
    }
    EXPECT_EQ(keys, built);
}

TEST(PageBuild, PageHasTheDocumentStructure) {
    const std::string page = serve("/").body;
    // Patterns, not literal text, because the script and stylesheet names carry eight characters
    // that differ between builds. Dots and plus signs meant literally are escaped where it
    // matters.
    const char* expected[] = {
        R"(<html lang="en">)",
        R"(<meta charset="UTF-8")",
        R"(<link rel="icon" type="image/svg\+xml" href="/[^"/]+\.svg")",
        R"(<meta name="viewport" content="width=device-width, initial-scale=1.0")",
        R"(<title>kelvoro</title>)",
        R"(<script type="module" crossorigin src="/assets/index-[A-Za-z0-9_-]{8}\.js"></script>)",
        R"(<link rel="stylesheet" crossorigin href="/assets/index-[A-Za-z0-9_-]{8}\.css">)",
        R"(<body>\s*<div id="root"></div>\s*</body>)",
    };
    for (const char* pattern : expected) EXPECT_TRUE(std::regex_search(page, std::regex(pattern))) << pattern;
}

TEST(PageBuild, LogoIsA128PixelRgbaPngAndThePageIconIsAtTheRoot) {
    const std::string logo = serve(asset_key(".png")).body;
    // Byte 25 is the last one read below, so 26 bytes are needed; the assertion ends the test
    // before any index can run past the end.
    ASSERT_GE(logo.size(), 26u);
    EXPECT_EQ(logo.substr(1, 3), "PNG");
    // PNG stores numbers with the high byte first. Going through an unsigned byte keeps a value of
    // 128 or more from being sign-extended where `char` is signed.
    auto be32 = [&](std::size_t at) {
        return (unsigned(std::uint8_t(logo[at])) << 24) | (unsigned(std::uint8_t(logo[at + 1])) << 16) |
               (unsigned(std::uint8_t(logo[at + 2])) << 8) | unsigned(std::uint8_t(logo[at + 3]));
    };
    // The header fields have fixed places: an 8-byte signature, then the chunk's length and type
    // in 8 more, so the width starts at 16.
    EXPECT_EQ(be32(16), 128u);  // IHDR width
    EXPECT_EQ(be32(20), 128u);  // IHDR height
    EXPECT_EQ(logo[24], 8);     // bit depth
    EXPECT_EQ(logo[25], 6);     // colour type RGBA

    std::smatch icon;
    const std::string page = serve("/").body;
    // Here the capture includes the leading "/", so it is already a table key and can be requested
    // unchanged.
    ASSERT_TRUE(std::regex_search(page, icon, std::regex(R"re(rel="icon" type="image/svg\+xml" href="(/[^"]+)")re")));
    const auto served = serve(icon[1].str());
    EXPECT_EQ(served.key, icon[1].str());
    EXPECT_EQ(served.mime_type, "image/svg+xml");
}

}  // namespace
}  // namespace kelvoro::config
