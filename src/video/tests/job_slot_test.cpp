/*
 * Tests the slot that lets one conversion run at a time. A reservation yields a guard that holds
 * the slot, the partial output path and, once attached, the child process. A commit moves the
 * partial output to its destination, while dropping an uncommitted guard deletes it, kills a child
 * still held and frees the slot. Cancels arrive through the shared handle, possibly from another
 * thread or before the job they name exists. Real processes and files are used, so the checks look
 * at pids and folder contents.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/testing/fake_app.h"
#include "support/fixtures.h"
#include "video/commands.h"
#include "video/job_slot.h"

using namespace kelvoro;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Sleeps for 30 seconds, far longer than the steps around it, so a pid that disappears early was
// killed and did not just finish.
ChildProcess start_sleep() {
    ChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child);
    return std::move(*child);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A killed but unreaped child
// still counts as existing, so ESRCH proves that it was reaped too.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string code_of(const AppError& e) { return std::string(error_code_text(e.code)); }

template <class T>
std::string code_of(const AppResult<T>& r) {
    return r ? "ok" : code_of(r.error());
}

// The stream is a temporary, so the file is flushed and closed when the statement ends. Existing
// content is replaced.
void touch(const fs::path& p, const std::string& text = "data") { std::ofstream(p) << text; }

class JobSlot : public ::testing::Test {
protected:
    // Runs after the test body's guards are destroyed but before `dir` is, so every test also
    // proves that its releases left no child process and no hidden partial output.
    void TearDown() override {
        EXPECT_TRUE(test_support::child_pids().empty());
        EXPECT_TRUE(test_support::hidden_entries(dir.path()).empty());
    }
    std::shared_ptr<FfmpegJobHandle> handle = std::make_shared<FfmpegJobHandle>();
    test_support::TempDir dir;
};

}  // namespace

TEST(PartialFileName, KeepsTheExtensionLast) {
    // The split follows std::filesystem: "a.b.mov" has the stem "a.b" and the extension ".mov",
    // ".profile" is all stem (hence the two dots), and "name." has the extension ".". Paths
    // without a usable file name, or with a name that is not valid UTF-8, give nothing.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/m/clip.mov", ".clip.kelvoro-4242-17.part.mov"},
        {"/m/.profile", "..profile.kelvoro-4242-17.part"},
        {"/m/a.b.mov", ".a.b.kelvoro-4242-17.part.mov"},
        {"/m/name.", ".name.kelvoro-4242-17.part."},
        {"clip", ".clip.kelvoro-4242-17.part"},
        {"/", std::nullopt},
        {"/m/..", std::nullopt},
        {"/m/\xff.mov", std::nullopt},
    };
    for (const auto& [dest, expected] : cases) EXPECT_EQ(partial_file_name(dest, 4242, 17), expected) << dest;
}

TEST_F(JobSlot, APendingCancelIsConsumedOrDiscardedByTheNextReservation) {
    handle->cancel(7);
    EXPECT_EQ(handle->pending_cancel(), 7u);
    // The remembered id fails this one reservation and is used up, so the same id succeeds next.
    // Each result is a temporary: its guard is released at the end of the statement and frees the
    // slot for the following line.
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 7, dir / "a.mov", false)), "conversionCancelled");
    EXPECT_EQ(handle->pending_cancel(), std::nullopt);
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 7, dir / "a.mov", false)), "ok");

    handle->cancel(7);
    // Job 8 is not the cancelled one, so it starts, and it discards the remembered 7. Otherwise
    // the next line would be cancelled.
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 8, dir / "a.mov", false)), "ok");
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 7, dir / "a.mov", false)), "ok");
}

TEST_F(JobSlot, OneJobAtATimeAndACancelForAnotherIdDoesNothing) {
    auto first = FfmpegJobHandle::reserve(handle, 1, dir / "a.mov", false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->partial_path().parent_path(), dir.path());
    EXPECT_TRUE(first->partial_path().filename().string().starts_with(".a.kelvoro-" + std::to_string(::getpid()) + "-"));
    EXPECT_FALSE(fs::exists(first->partial_path()));  // nothing is created for a file job

    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 2, dir / "b.mov", false)), "jobAlreadyRunning");
    handle->cancel(2);
    EXPECT_FALSE(first->is_cancelled());
    // While a job runs, a cancel for another id is not remembered either, or a later job 2 would
    // be cancelled at its start.
    EXPECT_EQ(handle->pending_cancel(), std::nullopt);

    auto other = std::make_shared<FfmpegJobHandle>();
    // Uses a second handle because `first` still occupies the slot of the fixture's handle. The
    // refused path must leave the slot free, as the next reservation on it shows.
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(other, 3, dir / "..", false)), "invalidDestinationPath");
    EXPECT_FALSE(other->has_active_job());
    auto bare = FfmpegJobHandle::reserve(other, 3, "bare.mov", false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->partial_path().parent_path(), ".");
}

TEST_F(JobSlot, CancelKillsAndReapsTheChildAndTheReleaseDeletesTheOutput) {
    auto guard = FfmpegJobHandle::reserve(handle, 5, dir / "out.mov", false);
    ASSERT_TRUE(guard);
    touch(guard->partial_path());
    ChildProcess child = start_sleep();
    // Read before the move below hands the process over to the guard.
    const pid_t pid = child.pid();
    EXPECT_FALSE(guard->attach_child(std::move(child)));

    handle->cancel(5);
    // Checked without waiting: the kill and the reaping are complete when cancel() returns.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(guard->is_cancelled());
    EXPECT_FALSE(guard->take_child());
    EXPECT_EQ(code_of(AppResult<common::Unit>(guard->commit())), "conversionCancelled");
    // A child started after the cancel is handed back to be killed.
    auto late = guard->attach_child(start_sleep());
    ASSERT_TRUE(late);
    kill_child(std::move(late));

    { FfmpegJobGuard released = std::move(*guard); }
    // The guard was moved into a block that has ended, so the release has already run although
    // `guard` is still in scope.
    EXPECT_FALSE(handle->has_active_job());
    EXPECT_FALSE(fs::exists(dir / "out.mov"));
}

TEST_F(JobSlot, ReleaseKillsAChildStillHeldAndExitCancelLeavesThePendingIdAlone) {
    pid_t pid = 0;
    {
        auto guard = FfmpegJobHandle::reserve(handle, 1, dir / "out.mov", false);
        ASSERT_TRUE(guard);
        ChildProcess child = start_sleep();
        pid = child.pid();
        EXPECT_FALSE(guard->attach_child(std::move(child)));
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(handle->has_active_job());

    handle->cancel(9);
    auto guard = FfmpegJobHandle::reserve(handle, 1, dir / "out.mov", false);
    ASSERT_TRUE(guard);
    handle->cancel(9);  // another id: nothing
    ChildProcess child = start_sleep();
    pid = child.pid();
    EXPECT_FALSE(guard->attach_child(std::move(child)));
    // Takes no id: it stops whichever job holds the slot, here job 1.
    handle->cancel_active();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(guard->is_cancelled());
}

// Exit cancels the job and waits, within a bound, for its task to release the guard, which
// deletes the partial output: a frames folder with frames in it here.
TEST_F(JobSlot, ExitWaitsForTheReleaseThatDeletesThePartialOutput) {
    EXPECT_TRUE(handle->wait_for_release(std::chrono::milliseconds(0)));  // nothing to wait for
    auto reserved = FfmpegJobHandle::reserve(handle, 1, dir / "clip_frames", true);
    ASSERT_TRUE(reserved);
    const fs::path frames = reserved->partial_path();
    touch(frames / "00001.png");
    std::promise<void> cancelled;
    // The job thread owns the guard, so the release happens there, about 100 ms after the promise
    // is set.
    std::thread job([guard = std::move(*reserved), seen = cancelled.get_future()]() mutable {
        seen.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the task notices late
        FfmpegJobGuard released = std::move(guard);
    });
    // The thread is still blocked on the future, so this wait can only time out.
    EXPECT_FALSE(handle->wait_for_release(std::chrono::milliseconds(20)));  // still running
    handle->cancel_active();
    cancelled.set_value();
    EXPECT_TRUE(handle->wait_for_release(std::chrono::seconds(30)));
    // Checked before the join: the folder must already be gone when wait_for_release() returns
    // true.
    EXPECT_FALSE(fs::exists(frames));
    job.join();
}

TEST_F(JobSlot, FileCommitReplacesTheDestinationAndNeedsTheOutput) {
    touch(dir / "out.mov", "old");
    {
        auto guard = FfmpegJobHandle::reserve(handle, 1, dir / "out.mov", false);
        ASSERT_TRUE(guard);
        EXPECT_EQ(code_of(AppResult<common::Unit>(guard->commit())), "convertOutputMissing");
    }
    {
        auto guard = FfmpegJobHandle::reserve(handle, 1, dir / "out.mov", false);
        ASSERT_TRUE(guard);
        touch(guard->partial_path(), "new");
        EXPECT_TRUE(guard->commit());
        EXPECT_TRUE(guard->committed());
    }
    // Read after the guard is gone, so its release must have left the committed file alone.
    std::ifstream in(dir / "out.mov");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
}

TEST_F(JobSlot, FolderJobsMoveInPlaceOnlyWhenNothingIsThere) {
    const fs::path final_dir = dir / "clip_frames";
    {
        auto guard = FfmpegJobHandle::reserve(handle, 1, final_dir, true);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(fs::is_directory(guard->partial_path()));
        EXPECT_EQ(guard->partial_path().parent_path(), dir.path());
        // Only the length is fixed, 16 + 6 = 22 characters, because the last six vary.
        EXPECT_EQ(guard->partial_path().filename().string().size(), std::string(".kelvoro-frames-").size() + 6);
        EXPECT_EQ(code_of(AppResult<common::Unit>(guard->commit())), "sequenceOutputMissing");
    }
    {
        auto guard = FfmpegJobHandle::reserve(handle, 1, final_dir, true);
        ASSERT_TRUE(guard);
        touch(guard->partial_path() / "f_00001.png");
        // The destination appears after the reservation accepted it, so commit() has to check
        // again. A plain POSIX rename would silently replace an empty folder.
        fs::create_directory(final_dir);
        EXPECT_EQ(code_of(AppResult<common::Unit>(guard->commit())), "outputFolderExists");
    }
    EXPECT_TRUE(fs::is_empty(final_dir));
    fs::remove(final_dir);
    {
        auto guard = FfmpegJobHandle::reserve(handle, 1, final_dir, true);
        ASSERT_TRUE(guard);
        touch(guard->partial_path() / "f_00001.png");
        EXPECT_TRUE(guard->commit());
    }
    EXPECT_TRUE(fs::exists(final_dir / "f_00001.png"));

    // Anything at the destination, a dangling link too, refuses the reservation.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // fs::exists() follows links and reports false for this one, so the check must look at the
    // link itself.
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 1, dir / "dangling", true)), "outputFolderExists");
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 1, final_dir, true)), "outputFolderExists");
    EXPECT_EQ(code_of(FfmpegJobHandle::reserve(handle, 1, dir / "missing" / "x_frames", true)),
              "destinationWriteFailed");
    EXPECT_FALSE(handle->has_active_job());
}

TEST(CancelConversionCommand, RemembersTheIdWhileIdle) {
    kelvoro::testing::FakeApp app;
    auto state = std::make_shared<FfmpegJobState>();
    app.states().manage(state);
    Dispatcher d;
    register_video_commands(d);
    auto answer = kelvoro::testing::call(d, app, "cancel_conversion", {{"requestId", 5}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json(nullptr));
    EXPECT_EQ(state->handle->pending_cancel(), 5u);
    // A negative id is refused, not converted to an unsigned one.
    EXPECT_FALSE(kelvoro::testing::call(d, app, "cancel_conversion", {{"requestId", -1}}));
}
