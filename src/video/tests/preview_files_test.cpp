#include "video/preview_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "support/fixtures.h"

using namespace kelvoro;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p) { std::ofstream(p) << "x"; }

void age(const fs::path& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

TEST(PreviewFiles, NamesOfExactlyTheProxyForm) {
    struct Case {
        const char* name;
        bool proxy;
    } cases[] = {
        {"kelvoro-preview-aZ09xY.mp4", true},   {"kelvoro-preview-AAAAAA.mp4", true},
        {"kelvoro-preview-aZ09x.mp4", false},   {"kelvoro-preview-aZ09xYz.mp4", false},
        {"kelvoro-preview-aZ0-xY.mp4", false},  {"kelvoro-preview-aZ09xY.mp4.part", false},
        {"kelvoro-preview-aZ09xY.MP4", false},  {"kelvoro-preview.lock", false},
        {"xkelvoro-preview-aZ09xY.mp4", false}, {"kelvoro-preview-\xc3\xa9\xc3\xa9\xc3\xa9.mp4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_preview_file_name(c.name), c.proxy) << c.name;
}

TEST(PreviewFiles, CreatedFilesAreNewAndDistinct) {
    test_support::TempDir dir;
    std::set<fs::path> made;
    for (int i = 0; i < 20; ++i) {
        auto p = create_preview_file(dir.path());
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->parent_path(), dir.path());
        EXPECT_TRUE(is_preview_file_name(p->filename().string())) << *p;
        EXPECT_EQ(fs::file_size(*p), 0u);
        made.insert(*p);
    }
    EXPECT_EQ(made.size(), 20u);
    EXPECT_FALSE(create_preview_file(dir / "absent"));
}

TEST(PreviewFiles, SweepRemovesOnlyOldProxyFiles) {
    test_support::TempDir dir, outside;
    const fs::path old_proxy = dir / "kelvoro-preview-Old123.mp4";
    const fs::path new_proxy = dir / "kelvoro-preview-New123.mp4";
    const fs::path other = dir / "kelvoro-preview-Old12.mp4";
    const fs::path mine = dir / "holiday.mp4";
    const fs::path folder = dir / "kelvoro-preview-Fold12.mp4";
    const fs::path link = dir / "kelvoro-preview-Link12.mp4";
    const fs::path target = outside / "kelvoro-preview-Targ12.mp4";
    for (const auto& p : {old_proxy, new_proxy, other, mine, target}) write(p);
    fs::create_directory(folder);
    fs::create_symlink(target, link);
    for (const auto& p : {old_proxy, other, mine, folder, target}) age(p, std::chrono::hours(2));

    const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    EXPECT_EQ(remove_stale_preview_files(dir.path(), before), 1u);
    EXPECT_FALSE(fs::exists(old_proxy));
    for (const auto& p : {new_proxy, other, mine, folder, target}) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(PreviewFiles, OnlyTheSoleInstanceSweeps) {
    test_support::TempDir dir;
    const fs::path stale = dir / "kelvoro-preview-Stale1.mp4";
    write(stale);
    age(stale, std::chrono::hours(1));
    {
        auto first = PreviewFolderLock::acquire(dir.path());
        EXPECT_TRUE(first.held());
        EXPECT_TRUE(first.swept());
        EXPECT_EQ(first.removed(), 1u);

        // A second instance while the first runs: it shares the hold and leaves the files.
        write(stale);
        age(stale, std::chrono::hours(1));
        auto second = PreviewFolderLock::acquire(dir.path());
        EXPECT_TRUE(second.held());
        EXPECT_FALSE(second.swept());
        EXPECT_TRUE(fs::exists(stale));
    }
    // Both gone (as after a crash): the next start sweeps.
    auto next = PreviewFolderLock::acquire(dir.path());
    EXPECT_TRUE(next.swept());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(dir / "kelvoro-preview.lock"));
}

}  // namespace
