#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "support/fixtures.h"
#include "video/tool_location.h"

using namespace kelvoro;
namespace fs = std::filesystem;

namespace {

const std::string kElf = "\x7f" "ELF";
const std::string kMachO = "\xCF\xFA\xED\xFE";

// A sparse file: `header` at offset `at`, then zeros up to `size` bytes.
void make_file(const fs::path& p, std::uintmax_t size, const std::string& header, off_t at = 0) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), at), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

std::string with_marker_at(std::size_t offset) {
    std::string h = kElf + std::string(offset - kElf.size(), 'a');
    return h + "kelvoro: placeholder";
}

}  // namespace

TEST(ToolLocation, ShippedFilesAreTestedBeforeThePath) {
    const std::string suffixed = "ffprobe-" + std::string(build_target_triple());
    struct Case {
        const char* what;
        std::function<void(const fs::path& bin)> setup;
        std::string expected;  // file name in bin/, or "PATH"
    };
    const Case cases[] = {
        {"1,000,000 bytes of ELF", [](auto& b) { make_file(b / "ffprobe", 1'000'000, kElf); }, "ffprobe"},
        {"999,999 bytes", [](auto& b) { make_file(b / "ffprobe", 999'999, kElf); }, "PATH"},
        {"Mach-O signature", [](auto& b) { make_file(b / "ffprobe", 1'000'000, kMachO); }, "ffprobe"},
        {"MZ signature", [](auto& b) { make_file(b / "ffprobe", 1'000'000, "MZ"); }, "ffprobe"},
        {"placeholder in the header",
         [](auto& b) { make_file(b / "ffprobe", 2'000'000, with_marker_at(100)); }, "PATH"},
        {"placeholder ending at byte 512",
         [](auto& b) { make_file(b / "ffprobe", 2'000'000, with_marker_at(492)); }, "PATH"},
        {"placeholder running past the header",
         [](auto& b) { make_file(b / "ffprobe", 2'000'000, with_marker_at(493)); }, "ffprobe"},
        {"a large script", [](auto& b) { make_file(b / "ffprobe", 2'000'000, "#!/bin/sh\n"); }, "PATH"},
        {"a folder", [](auto& b) { fs::create_directory(b / "ffprobe"); }, "PATH"},
        {"plain name beats the suffixed one",
         [&](auto& b) {
             make_file(b / "ffprobe", 1'000'000, kElf);
             make_file(b / suffixed, 1'000'000, kElf);
         },
         "ffprobe"},
        {"suffixed name after a failed plain one",
         [&](auto& b) {
             make_file(b / "ffprobe", 10, kElf);
             make_file(b / suffixed, 1'000'000, kElf);
         },
         suffixed},
        {"a link to a program keeps its own path",
         [](auto& b) {
             make_file(b / "real", 1'000'000, kElf);
             fs::create_symlink(b / "real", b / "ffprobe");
         },
         "ffprobe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        fs::create_directory(dir / "bin");
        fs::create_directory(dir / "path");
        make_file(dir / "path" / "ffprobe", 20, "#!/bin/sh\nexit 0\n");
        c.setup(dir / "bin");
        auto r = locate_program("ffprobe", dir / "bin" / "kelvoro", (dir / "empty").string() + ":" + (dir / "path").string());
        ASSERT_TRUE(r) << r.error().to_json_text();
        fs::path expected = c.expected == "PATH" ? dir / "path" / "ffprobe" : dir / "bin" / c.expected;
        EXPECT_EQ(*r, expected);
    }
}

TEST(ToolLocation, NothingFoundIsBinaryNotFoundNamingTheProgram) {
    test_support::TempDir dir;
    fs::create_directory(dir / "bin");
    make_file(dir / "bin" / "ffprobe", 999'999, kElf);
    // Not executable on the PATH: the program search passes it over.
    make_file(dir / "ffmpeg", 2'000'000, kElf);
    fs::permissions(dir / "ffmpeg", fs::perms::owner_read);
    auto r = locate_program("ffprobe", dir / "bin" / "kelvoro", dir.path().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), nlohmann::json::parse(R"({"code":"binaryNotFound","params":{"name":"ffprobe"}})"));
    auto m = locate_program("ffmpeg", std::nullopt, dir.path().string());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().params.at("name"), "ffmpeg");
}

TEST(ToolLocation, RequireBinFindsThisMachinesPrograms) {
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        auto r = require_bin(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->filename(), name);
        EXPECT_TRUE(fs::is_regular_file(*r));
    }
}
