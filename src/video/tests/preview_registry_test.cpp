/*
 * Drives the preview job registry through session changes with real child processes and files, so
 * that a stop can be seen from outside. A test fills the shared PreviewJobState under with_state,
 * then takes a clean-up from begin_session_split or cleanup_all_split and hands it to finish_stop.
 * Taking it marks the jobs cancelled and moves out their children and kept files; killing and
 * deleting follow in the second step. The fixture's TearDown fails a test that leaves a child
 * process behind.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "support/fixtures.h"
#include "video/preview_registry.h"

using namespace kelvoro;
namespace fs = std::filesystem;

namespace {

class Registry : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(test_support::child_pids().empty()); }

    fs::path keep_file(const std::string& name) {
        fs::path p = dir / name;
        std::ofstream(p) << "proxy";
        handle.with_state([&](PreviewJobState& s) { s.kept_files.push_back(HeldPreviewFile{p, {}}); });
        return p;
    }
    // A running job of the current session: a real child and its (written) proxy file.
    pid_t start_job(const std::string& name) {
        // The sleep outlasts a test run by far, so a process that has vanished was stopped and did
        // not simply end.
        ChildSpec spec;
        spec.program = "/bin/sleep";
        spec.args = {"30"};
        auto child = ChildProcess::spawn(spec);
        EXPECT_TRUE(child);
        // Read before the child is moved into the job; the tests need the pid later, when the
        // registry no longer holds the child.
        const pid_t pid = child->pid();
        std::ofstream(dir / name) << "partial";
        handle.with_state([&](PreviewJobState& s) {
            s.jobs.push_back(PreviewJob{dir / name, std::move(*child), ++s.next_id, false});
        });
        return pid;
    }
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that has not
    // been waited for still counts as existing, so true means killed and reaped.
    bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    test_support::TempDir dir;
    PreviewJobHandle handle;
};

}  // namespace

TEST_F(Registry, SessionsCountFromOneAndEmptyCleanUpsDoNothing) {
    EXPECT_EQ(handle.session(), 0u);
    auto [first, c1] = handle.begin_session_split();
    auto [second, c2] = handle.begin_session_split();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(c1.empty());
    EXPECT_TRUE(c2.empty());
    finish_stop(std::move(c1));
    finish_stop(std::move(c2));
}

TEST_F(Registry, AFileOpenStopsTheOldSessionOutsideTheLock) {
    handle.begin_session_split();
    const fs::path kept = keep_file("kept.mp4");
    const pid_t pid = start_job("running.mp4");
    // A job without a child or a file on disk: it gets cancelled like the other one, yet adds
    // nothing to process_count, hence 1 for two jobs.
    handle.with_state([&](PreviewJobState& s) { s.jobs.push_back(PreviewJob{dir / "never-written.mp4", {}, ++s.next_id, false}); });

    auto [session, cleanup] = handle.begin_session_split();
    EXPECT_EQ(session, 2u);
    EXPECT_EQ(cleanup.process_count(), 1u);
    // Marked and taken, but nothing killed or deleted yet.
    EXPECT_FALSE(gone(pid));
    EXPECT_TRUE(fs::exists(kept));
    handle.with_state([&](PreviewJobState& s) {
        ASSERT_EQ(s.jobs.size(), 2u);
        for (const auto& job : s.jobs) {
            EXPECT_TRUE(job.cancelled);
            EXPECT_FALSE(job.child);
        }
        EXPECT_TRUE(s.kept_files.empty());
    });

    finish_stop(std::move(cleanup));
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(dir / "running.mp4"));
}

TEST_F(Registry, CloseAndExitDeleteKeptFilesAndEndTheSession) {
    handle.begin_session_split();
    const fs::path at_close = keep_file("close.mp4");
    auto cleanup = handle.cleanup_all_split();
    EXPECT_EQ(handle.session(), 2u);
    finish_stop(std::move(cleanup));
    EXPECT_FALSE(fs::exists(at_close));

    const fs::path at_exit = keep_file("exit.mp4");
    const pid_t pid = start_job("running.mp4");
    // Takes and finishes in one call, so the process and both files are gone as soon as it
    // returns.
    handle.cleanup_all();
    EXPECT_EQ(handle.session(), 3u);
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(at_exit));
    EXPECT_FALSE(fs::exists(dir / "running.mp4"));
}

TEST_F(Registry, ADroppedCleanUpStillStopsItsProcessesAndFiles) {
    const pid_t pid = start_job("running.mp4");
    const fs::path kept = keep_file("kept.mp4");
    {
        auto [session, cleanup] = handle.begin_session_split();
        // No finish_stop here: the destructor of the moved-to object does the work at the closing
        // brace.
        PendingCleanup moved = std::move(cleanup);
        EXPECT_TRUE(cleanup.empty());  // NOLINT: a moved-from clean-up holds nothing
        EXPECT_FALSE(moved.empty());
    }
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(kept));
}

TEST(RemoveProxyFile, IgnoresWhatIsNotThere) {
    test_support::TempDir dir;
    remove_proxy_file(dir / "missing.mp4");
    std::ofstream(dir / "p.mp4") << "x";
    remove_proxy_file(dir / "p.mp4");
    EXPECT_FALSE(fs::exists(dir / "p.mp4"));
}
