#include "video/preview_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "support/fixtures.h"
#include "video/preview_registry.h"
#include "video/tests/scoped_temp_folder.h"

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
        EXPECT_EQ(p->path.parent_path(), dir.path());
        EXPECT_TRUE(is_preview_file_name(p->path.filename().string())) << p->path;
        EXPECT_EQ(fs::file_size(p->path), 0u);
        made.insert(p->path);
    }
    EXPECT_EQ(made.size(), 20u);
    EXPECT_FALSE(create_preview_file(dir / "absent"));
}

// Whether a descriptor of its own could lock the file at `p` exclusively, as a sweep does.
bool lockable_alone(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A created file is held from its creation for as long as its holder keeps it, on a
// descriptor no child inherits: the sweep leaves it, however old, until the holder lets it go.
TEST(PreviewFiles, TheSweepLeavesAFileWhileItsCreatorHoldsIt) {
    test_support::TempDir dir;
    auto held = create_preview_file(dir.path());
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(lockable_alone(held->path));
    EXPECT_NE(::fcntl(held->hold.get(), F_GETFD) & FD_CLOEXEC, 0);
    age(held->path, std::chrono::hours(1));
    const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    EXPECT_EQ(remove_stale_preview_files(dir.path(), before), 0u);
    EXPECT_TRUE(fs::exists(held->path));

    held->hold.reset();
    EXPECT_EQ(remove_stale_preview_files(dir.path(), before), 1u);
    EXPECT_FALSE(fs::exists(held->path));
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
    const fs::path fifo = dir / "kelvoro-preview-Fifo12.mp4";  // opening it to read would wait
    for (const auto& p : {old_proxy, new_proxy, other, mine, target}) write(p);
    fs::create_directory(folder);
    fs::create_symlink(target, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& p : {old_proxy, other, mine, folder, target, fifo}) age(p, std::chrono::hours(2));

    const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    EXPECT_EQ(remove_stale_preview_files(dir.path(), before), 1u);
    EXPECT_FALSE(fs::exists(old_proxy));
    for (const auto& p : {new_proxy, other, mine, folder, target, fifo}) EXPECT_TRUE(fs::exists(p)) << p;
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

using video_test::ScopedTempFolder;

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

AppResult<PreviewJobGuard> reserve_one() {
    auto handle = std::make_shared<PreviewJobHandle>();
    (void)handle->begin_session_split();
    return PreviewJobHandle::reserve(handle, 1);
}

TEST(PreviewFolder, ProxiesAndTheirLockLiveInAFolderOfThisUserOnly) {
    ScopedTempFolder temp;
    auto guard = reserve_one();
    ASSERT_TRUE(guard) << guard.error().to_json_text();
    EXPECT_EQ(guard->path().parent_path(), temp.proxies());
    const struct stat folder = stat_of(temp.proxies());
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    EXPECT_TRUE(fs::exists(temp.proxies() / "kelvoro-preview.lock"));
    EXPECT_FALSE(fs::exists(temp.path() / "kelvoro-preview.lock"));
    EXPECT_EQ(stat_of(guard->path()).st_mode & 07777, 0600u);
}

// Whatever stands at the folder's name and is not a folder of this user's alone is refused,
// with the reason, and nothing is written into it or through it.
TEST(PreviewFolder, APlantedFolderIsRefusedAndSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& temp)> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"a folder others may read", [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         }, "its mode is 0755, not 0700"},
        {"a folder of another user", [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::owner_all);
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }, "it belongs to user 65534, not to user " + std::to_string(::geteuid())},
        {"a link to a private folder", [](const fs::path& at, const fs::path& temp) {
             fs::create_directory(temp / "elsewhere");
             fs::permissions(temp / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(temp / "elsewhere", at);
         }, "it is a link"},
        {"a file", [](const fs::path& at, const fs::path&) { write(at); }, "it is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string_view(c.what) == "a folder of another user" && ::geteuid() != 0) continue;  // needs chown
        ScopedTempFolder temp;
        c.plant(temp.proxies(), temp.path());
        const struct stat planted = stat_of(temp.proxies());

        auto guard = reserve_one();
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error().code, ErrorCode::PreviewProxyFailed);
        EXPECT_EQ(guard.error().detail,
                  "the preview folder " + temp.proxies().string() + " is not safe to use: " + c.reason);
        // Nothing was written into the folder, through the link, or beside them.
        const struct stat after = stat_of(temp.proxies());
        EXPECT_EQ(after.st_mode, planted.st_mode);
        EXPECT_EQ(after.st_uid, planted.st_uid);
        std::size_t entries = 0;
        for (auto it = fs::recursive_directory_iterator(temp.path()); it != fs::recursive_directory_iterator(); ++it)
            entries += it->path() != temp.path() / "elsewhere";
        EXPECT_EQ(entries, 1u) << "only the planted entry";
    }
}

// At start-up the proxies that earlier runs left behind go, but only those: only regular
// files of the proxy form in this user's folder, written before this start, and only when no
// other instance holds the folder. An instance without a hold sweeps nothing and writes no
// proxy (its files could be swept by the next start).
TEST(PreviewFolder, TheStartUpSweepDeletesOnlyWhatNoRunningInstanceCanOwn) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& temp)> prepare;
        bool held;        // this instance holds the folder afterwards
        bool old_swept;   // an old proxy of an earlier run is deleted
    };
    std::optional<PreviewFolderLock> other;  // another running instance
    const Case cases[] = {
        {"alone", [](const fs::path&, const fs::path&) {}, true, true},
        {"a lock planted in the shared temporary folder", [](const fs::path&, const fs::path& temp) {
             fs::create_directory(temp / "kelvoro-preview.lock");
         }, true, true},
        {"another instance holds the lock", [&](const fs::path& folder, const fs::path&) {
             other = PreviewFolderLock::acquire(folder);
             ASSERT_TRUE(other->held());
         }, true, false},
        {"no hold: the lock cannot be opened", [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder / "kelvoro-preview.lock");
         }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempFolder temp;
        const fs::path folder = temp.proxies();
        ASSERT_TRUE(ensure_private_folder(folder));
        c.prepare(folder, temp.path());
        test_support::TempDir outside;
        const fs::path old_proxy = folder / "kelvoro-preview-Old123.mp4";
        const fs::path new_proxy = folder / "kelvoro-preview-New123.mp4";  // written after this start
        const fs::path old_folder = folder / "kelvoro-preview-Fold12.mp4";
        const fs::path old_link = folder / "kelvoro-preview-Link12.mp4";
        const fs::path target = outside / "kelvoro-preview-Targ12.mp4";
        const fs::path other_name = folder / "holiday.mp4";
        for (const auto& p : {old_proxy, new_proxy, target, other_name}) write(p);
        fs::create_directory(old_folder);
        fs::create_symlink(target, old_link);
        for (const auto& p : {old_proxy, old_folder, target, other_name}) age(p, std::chrono::hours(2));
        fs::last_write_time(new_proxy, fs::file_time_type::clock::now() + std::chrono::minutes(10));

        auto held = proxy_folder();
        EXPECT_EQ(held.has_value(), c.held) << (held ? "held" : held.error());
        EXPECT_EQ(fs::exists(old_proxy), !c.old_swept);
        for (const auto& p : {new_proxy, old_folder, target, other_name}) EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::is_symlink(old_link));
        auto guard = reserve_one();
        EXPECT_EQ(guard.has_value(), c.held);
        if (!c.held) {
            EXPECT_EQ(guard.error().code, ErrorCode::PreviewProxyFailed);
            EXPECT_NE(guard.error().detail.value_or("").find("no hold on the preview folder"), std::string::npos);
        }
        other.reset();
    }
}

// A cleaner of the temporary folder deletes the folder during the run: the next use makes it
// again and holds its new lock, so a later start cannot sweep the proxies written there.
TEST(PreviewFolder, AFolderDeletedDuringTheRunIsMadeAndHeldAgain) {
    ScopedTempFolder temp;
    ASSERT_TRUE(proxy_folder());
    fs::remove_all(temp.proxies());
    auto guard = reserve_one();
    ASSERT_TRUE(guard) << guard.error().to_json_text();
    EXPECT_EQ(stat_of(temp.proxies()).st_mode & 07777, 0700u);
    age(guard->path(), std::chrono::hours(1));
    auto next_start = PreviewFolderLock::acquire(temp.proxies());
    EXPECT_FALSE(next_start.swept());
    EXPECT_TRUE(fs::exists(guard->path()));
}

}  // namespace


namespace {

// A cleaner of the temporary folder deletes the lock file alone during the run: the next use
// holds a new lock file without sweeping, so neither the file of this run's running transcode
// nor a live instance's proxy goes, and a later start, seeing the hold, sweeps nothing either.
TEST(PreviewFolder, ALostLockFileIsHeldAgainWithoutDeletingAnyProxy) {
    ScopedTempFolder temp;
    ASSERT_TRUE(proxy_folder());
    auto other = PreviewFolderLock::acquire(temp.proxies());  // another running instance
    ASSERT_TRUE(other.held());
    const fs::path others_proxy = temp.proxies() / "kelvoro-preview-Other1.mp4";
    write(others_proxy);
    auto running = reserve_one();  // the output of a transcode of this run, still being written
    ASSERT_TRUE(running) << running.error().to_json_text();
    for (const auto& p : {others_proxy, running->path()}) age(p, std::chrono::hours(1));

    ASSERT_TRUE(fs::remove(temp.proxies() / "kelvoro-preview.lock"));
    auto next = reserve_one();
    ASSERT_TRUE(next) << next.error().to_json_text();
    EXPECT_TRUE(fs::exists(temp.proxies() / "kelvoro-preview.lock"));
    EXPECT_TRUE(fs::exists(running->path()));
    EXPECT_TRUE(fs::exists(others_proxy));

    auto later_start = PreviewFolderLock::acquire(temp.proxies());
    EXPECT_TRUE(later_start.held());
    EXPECT_FALSE(later_start.swept());
    EXPECT_TRUE(fs::exists(running->path()));
    EXPECT_TRUE(fs::exists(others_proxy));
}

// The lock file is lost and another instance starts before this one uses the folder again: it
// holds the new lock file alone and sweeps, on descriptors of its own, yet deletes only what no
// running instance keeps: this run's kept proxy and its running transcode's file stay, the
// stale proxy of a crashed run goes.
TEST(PreviewFolder, ASweepAfterALostLockFileDeletesOnlyProxiesNoInstanceKeeps) {
    ScopedTempFolder temp;
    auto handle = std::make_shared<PreviewJobHandle>();
    (void)handle->begin_session_split();
    auto finished = PreviewJobHandle::reserve(handle, 1);
    ASSERT_TRUE(finished) << finished.error().to_json_text();
    auto kept = std::move(*finished).commit();
    ASSERT_TRUE(kept) << kept.error().to_json_text();
    auto running = PreviewJobHandle::reserve(handle, 1);
    ASSERT_TRUE(running) << running.error().to_json_text();
    const fs::path stale = temp.proxies() / "kelvoro-preview-Stale1.mp4";
    write(stale);
    for (const auto& p : {*kept, running->path(), stale}) age(p, std::chrono::hours(1));

    ASSERT_TRUE(fs::remove(temp.proxies() / "kelvoro-preview.lock"));
    auto other_start = PreviewFolderLock::acquire(temp.proxies());
    EXPECT_TRUE(other_start.held());
    EXPECT_TRUE(other_start.swept());
    EXPECT_EQ(other_start.removed(), 1u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(*kept));
    EXPECT_TRUE(fs::exists(running->path()));

    // Given up by the tab, the files go with its clean-up as before.
    handle->cleanup_all();
    EXPECT_FALSE(fs::exists(*kept));
    EXPECT_FALSE(fs::exists(running->path()));
}

}  // namespace
