/*
 * Drives PreviewState through the life of a tab: begin a session, grant direct playback of a
 * source file, then begin again, close, clean up or forget. The grants go through a real file
 * scope, and the tests query that same scope afterwards to see whether a file ended up allowed,
 * forbidden or untouched. A grant call must carry the tab's current session number, and a file's
 * grant lasts until its last holding tab lets go. Forbidding is permanent for a scope, so the
 * order of grants and closes inside a test decides its result.
 */
#include "core/preview_state.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/testing/fake_app.h"
#include "core/tests/preview_job_support.h"
#include "platform/shell/local_file_grants.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using kelvoro::AppError;
using kelvoro::ErrorCode;
using kelvoro::PreviewState;
using shell::LocalFileScope;

namespace {

// A PreviewState with grants over a real scope (nothing allowed by pattern) and two source files.
class PreviewStateTest : public ::testing::Test {
protected:
    PreviewStateTest() {
        std::ofstream(dir / "a.mov") << "a";
        std::ofstream(dir / "b.mov") << "b";
    }
    // A test that attaches a job must have it stopped before it ends, through finish_stop or
    // cleanup_all. Otherwise the sleeping child is still listed here and the test fails.
    void TearDown() override { EXPECT_TRUE(test_support::child_pids().empty()); }
    // Joins plain text, so the tail brings its own slash and odd spellings such as "//a.mov" reach
    // the code unchanged. The path operator would treat such a tail as absolute and drop the
    // directory.
    std::string spelled(const std::string& tail) const { return dir.path().string() + tail; }
    // Allowed and forbidden are separate questions: a file that was never granted is neither, and
    // a withdrawn one is forbidden and no longer allowed.
    bool allowed(const std::string& name) const { return scope->is_allowed(dir / name); }
    bool forbidden(const std::string& name) const { return scope->is_forbidden(dir / name); }

    test_support::TempDir dir;
    // Declared before grants because members are initialised in declaration order and grants is
    // built from this pointer. Sharing it lets the helpers above see what the grants did.
    std::shared_ptr<LocalFileScope> scope =
        std::make_shared<LocalFileScope>(std::vector<std::string>{}, LocalFileScope::Variables{});
    shell::LocalFileGrants grants{scope};
    PreviewState state;
};

TEST_F(PreviewStateTest, SessionsCountPerTabAndClosedTabsStayClosed) {
    EXPECT_EQ(state.get_handle(1), nullptr);
    auto first = state.begin_session_split(1, grants);
    EXPECT_EQ(first.session, 1u);
    // A cleanup that is present but empty means the session began with nothing to stop. An absent
    // one, with session 0, means the tab is closed.
    ASSERT_TRUE(first.cleanup.has_value());
    EXPECT_TRUE(first.cleanup->empty());
    tab_test::attach_running_job(*state.get_handle(1), dir / "proxy.mp4");
    auto second = state.begin_session_split(1, grants);
    EXPECT_EQ(second.session, 2u);
    ASSERT_TRUE(second.cleanup.has_value());
    EXPECT_EQ(second.cleanup->process_count(), 1u);
    // Beginning the second session only hands over the old job; this call ends its process and
    // removes its proxy file.
    kelvoro::finish_stop(std::move(*second.cleanup));
    EXPECT_FALSE(fs::exists(dir / "proxy.mp4"));
    // Sessions are numbered per tab: tab 2 starts at 1 although tab 1 is already at 2.
    EXPECT_EQ(state.begin_session_split(2, grants).session, 1u);
    ASSERT_NE(state.get_handle(1), nullptr);
    EXPECT_EQ(state.get_handle(1)->session(), 2u);

    EXPECT_TRUE(state.close_tab_split(1, grants).has_value());
    // Only the first close of an open tab yields a cleanup; repeating it is harmless and yields
    // none.
    EXPECT_FALSE(state.close_tab_split(1, grants).has_value());
    EXPECT_FALSE(state.close_tab_split(9, grants).has_value());  // never seen: closed all the same
    for (std::uint64_t closed : {1u, 9u}) {
        auto again = state.begin_session_split(closed, grants);
        EXPECT_EQ(again.session, 0u);
        EXPECT_FALSE(again.cleanup.has_value());
        EXPECT_EQ(state.get_handle(closed), nullptr);
        EXPECT_EQ(state.handle_for(closed), nullptr);
    }
    // Closing tabs 1 and 9 leaves tab 2 alone, so its count goes on from 1 to 2.
    EXPECT_EQ(state.begin_session_split(2, grants).session, 2u);
}

TEST_F(PreviewStateTest, SharedFileIsForbiddenOnlyAtTheLastClose) {
    state.begin_session_split(1, grants);
    state.begin_session_split(2, grants);
    // The last argument is the session the request belongs to. Both tabs name one file in
    // different spellings, which must count as two holders of the same grant.
    ASSERT_EQ(state.allow_direct_playback(1, grants, spelled("//a.mov"), 1).value(), true);
    ASSERT_EQ(state.allow_direct_playback(2, grants, spelled("/./a.mov/"), 1).value(), true);
    EXPECT_TRUE(allowed("a.mov"));

    state.close_tab_split(1, grants);
    EXPECT_TRUE(allowed("a.mov"));
    EXPECT_FALSE(forbidden("a.mov"));
    state.close_tab_split(2, grants);
    EXPECT_TRUE(forbidden("a.mov"));
    EXPECT_FALSE(allowed("a.mov"));
}

// Tab 1 holds the file by its name, tab 2 through a link: closing tab 1 must not forbid the
// file that tab 2 still plays.
TEST_F(PreviewStateTest, AFileHeldThroughALinkIsForbiddenOnlyAtTheLastClose) {
    fs::create_symlink(dir / "a.mov", dir / "link.mov");
    state.begin_session_split(1, grants);
    state.begin_session_split(2, grants);
    ASSERT_EQ(state.allow_direct_playback(1, grants, spelled("/a.mov"), 1).value(), true);
    ASSERT_EQ(state.allow_direct_playback(2, grants, spelled("/link.mov"), 1).value(), true);
    // The folder has to exist, since the system can follow "sub/.." only through a real directory.
    fs::create_directory(dir / "sub");
    state.begin_session_split(3, grants);
    ASSERT_EQ(state.allow_direct_playback(3, grants, spelled("/sub/../a.mov"), 1).value(), true);
    state.close_tab_split(3, grants);
    EXPECT_TRUE(allowed("a.mov"));
    state.close_tab_split(1, grants);
    // Two of the three holders are gone, but tab 2 remains, so the file stays open to both its own
    // name and the link.
    EXPECT_FALSE(forbidden("link.mov"));
    EXPECT_TRUE(allowed("link.mov"));
    state.close_tab_split(2, grants);
    EXPECT_TRUE(forbidden("a.mov"));
}

// A grant names the file its path led to when it was made: re-pointing a link afterwards
// neither saves that file from the withdrawal nor forbids the link's new target.
TEST_F(PreviewStateTest, AWithdrawalForbidsTheFileTheGrantWasMadeFor) {
    fs::create_symlink(dir / "a.mov", dir / "link.mov");
    state.begin_session_split(1, grants);
    ASSERT_EQ(state.allow_direct_playback(1, grants, spelled("/link.mov"), 1).value(), true);
    fs::remove(dir / "link.mov");
    fs::create_symlink(dir / "b.mov", dir / "link.mov");
    // A new session withdraws the tab's old grant. The link now leads to b.mov, so resolving it
    // again at this point would forbid the wrong file.
    state.begin_session_split(1, grants);
    EXPECT_TRUE(forbidden("a.mov"));
    EXPECT_FALSE(allowed("a.mov"));
    EXPECT_FALSE(forbidden("b.mov"));

    // The same through a folder link, with a tab closed instead of a new session.
    fs::create_directory(dir / "one");
    // Both folders hold a file of the same name, so only the folder link's target tells the two
    // apart.
    fs::create_directory(dir / "two");
    std::ofstream(dir / "one" / "c.mov") << "c";
    std::ofstream(dir / "two" / "c.mov") << "c";
    fs::create_directory_symlink(dir / "one", dir / "folder");
    state.begin_session_split(2, grants);
    ASSERT_EQ(state.allow_direct_playback(2, grants, spelled("/folder/c.mov"), 1).value(), true);
    fs::remove(dir / "folder");
    fs::create_directory_symlink(dir / "two", dir / "folder");
    state.close_tab_split(2, grants);
    EXPECT_TRUE(forbidden("one/c.mov"));
    EXPECT_FALSE(forbidden("two/c.mov"));
}

// One tab plays one source: a direct grant of another file withdraws the tab's earlier one,
// unless another tab still holds it; granting the same file again keeps it.
TEST_F(PreviewStateTest, ASecondGrantInOneSessionWithdrawsTheFirst) {
    state.begin_session_split(1, grants);
    ASSERT_EQ(state.allow_direct_playback(1, grants, spelled("/a.mov"), 1).value(), true);
    // Another spelling of the held file must be recognised as the same one. Withdrawing it first
    // would forbid it, and a forbidden file cannot be granted again.
    ASSERT_EQ(state.allow_direct_playback(1, grants, spelled("//a.mov"), 1).value(), true);
    EXPECT_TRUE(allowed("a.mov"));
    ASSERT_EQ(state.allow_direct_playback(1, grants, spelled("/b.mov"), 1).value(), true);
    EXPECT_TRUE(forbidden("a.mov"));
    EXPECT_TRUE(allowed("b.mov"));

    std::ofstream(dir / "c.mov") << "c";
    std::ofstream(dir / "d.mov") << "d";
    state.begin_session_split(2, grants);
    state.begin_session_split(3, grants);
    ASSERT_EQ(state.allow_direct_playback(2, grants, spelled("/c.mov"), 1).value(), true);
    ASSERT_EQ(state.allow_direct_playback(3, grants, spelled("/c.mov"), 1).value(), true);
    // Moving tab 2 from c.mov to d.mov leaves tab 3 as the only holder of c.mov, so closing tab 3
    // is what forbids it.
    ASSERT_EQ(state.allow_direct_playback(2, grants, spelled("/d.mov"), 1).value(), true);
    EXPECT_TRUE(allowed("c.mov"));  // tab 3 still plays it
    state.close_tab_split(3, grants);
    EXPECT_TRUE(forbidden("c.mov"));
    EXPECT_TRUE(allowed("d.mov"));
}

TEST_F(PreviewStateTest, NewSessionWithdrawsTheGrantForGood) {
    state.begin_session_split(1, grants);
    ASSERT_EQ(state.allow_direct_playback(1, grants, (dir / "a.mov").string(), 1).value(), true);
    state.begin_session_split(1, grants);
    EXPECT_TRUE(forbidden("a.mov"));
    // Forbidden once: not granted again in this run, whichever spelling.
    EXPECT_EQ(state.allow_direct_playback(1, grants, spelled("//a.mov"), 2).value(), false);
    EXPECT_FALSE(allowed("a.mov"));
    // Nothing was recorded: the next session forbids nothing else.
    ASSERT_EQ(state.allow_direct_playback(1, grants, (dir / "b.mov").string(), 2).value(), true);
    state.close_tab_split(1, grants);
    EXPECT_TRUE(forbidden("b.mov"));
}

TEST_F(PreviewStateTest, EndedSessionsAreCancelledWithTheScopeUntouched) {
    state.begin_session_split(1, grants);
    state.begin_session_split(1, grants);
    state.begin_session_split(3, grants);
    state.close_tab_split(3, grants);
    // Tab 1 is at session 2, tab 2 never began one and tab 3 was closed at session 1. So {1, 1} is
    // outdated, {1, 3} is ahead of the count, and {3, 1} names a session that was real but ended
    // with its tab.
    struct Case {
        std::uint64_t tab, generation;
    } cases[] = {{1, 1}, {1, 3}, {1, 0}, {2, 0}, {2, 1}, {3, 1}, {3, 2}};
    for (const auto& c : cases) {
        auto r = state.allow_direct_playback(c.tab, grants, (dir / "a.mov").string(), c.generation);
        ASSERT_FALSE(r) << c.tab << "/" << c.generation;
        EXPECT_EQ(r.error(), AppError(ErrorCode::PreviewCancelled));
    }
    // Cancelled requests are turned away without granting or forbidding, so a late answer from an
    // old session cannot change what a file may do.
    EXPECT_FALSE(allowed("a.mov"));
    EXPECT_FALSE(forbidden("a.mov"));
}

TEST_F(PreviewStateTest, ScopeRefusalIsTheAnswerAndNothingIsRecorded) {
    // The two links point at each other, so a path through them can never be resolved. This makes
    // the grant fail with an error, unlike a forbidden file, which is answered with false.
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    state.begin_session_split(1, grants);
    auto r = state.allow_direct_playback(1, grants, (dir / "loop-a" / "x.mov").string(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().detail->starts_with("could not grant asset access: ")) << *r.error().detail;

    // Without a scope at all the shell cannot grant either.
    kelvoro::testing::FakeApp bare;
    // Session 1 is still current after the failed call, so this error comes from the grants and
    // not from a cancelled session.
    auto refused =
        state.allow_direct_playback(1, *kelvoro::application_asset_grants(bare), (dir / "a.mov").string(), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Internal);
}

TEST_F(PreviewStateTest, CleanupAllForgetsGrantsWithoutForbiddingAndKeepsTabsClosed) {
    state.begin_session_split(1, grants);
    state.begin_session_split(2, grants);
    state.close_tab_split(2, grants);
    ASSERT_EQ(state.allow_direct_playback(1, grants, (dir / "a.mov").string(), 1).value(), true);
    tab_test::attach_running_job(*state.get_handle(1), dir / "proxy.mp4");
    // Takes no grants, so it cannot forbid anything. It stops the running job and deletes the
    // proxy by itself, with no finish_stop needed.
    state.cleanup_all();
    EXPECT_TRUE(test_support::child_pids().empty());
    EXPECT_FALSE(fs::exists(dir / "proxy.mp4"));
    EXPECT_EQ(state.get_handle(1), nullptr);
    EXPECT_TRUE(allowed("a.mov"));
    EXPECT_FALSE(forbidden("a.mov"));
    // The mark of a closed tab outlives the cleanup: asking for a handle does not bring tab 2
    // back.
    EXPECT_EQ(state.handle_for(2), nullptr);
}

TEST_F(PreviewStateTest, ForgettingTheTabsWithdrawsEveryGrantAndReopensClosedNumbers) {
    state.begin_session_split(1, grants);
    state.begin_session_split(2, grants);
    ASSERT_EQ(state.allow_direct_playback(1, grants, (dir / "a.mov").string(), 1).value(), true);
    ASSERT_EQ(state.allow_direct_playback(2, grants, (dir / "b.mov").string(), 1).value(), true);
    state.close_tab_split(2, grants);
    // Unlike cleanup_all, this withdraws what open tabs still hold, here a.mov; b.mov was already
    // forbidden when tab 2 closed.
    state.forget_tabs(grants);
    EXPECT_FALSE(allowed("a.mov"));
    EXPECT_TRUE(forbidden("a.mov"));
    EXPECT_TRUE(forbidden("b.mov"));
    state.cleanup_all();
    // The next page's tab 2 is a new tab: it gets a handle and its first session.
    EXPECT_NE(state.handle_for(2), nullptr);
    // A remembered tab 1 would be given session 2 and a closed tab 2 session 0; both get 1, so
    // counts and closed marks are gone. Asking for the handle above did not use up a session.
    EXPECT_EQ(state.begin_session_split(2, grants).session, 1u);
    EXPECT_EQ(state.begin_session_split(1, grants).session, 1u);
}

// Repeated slashes, "." parts and a trailing slash make no difference, while letter case and a
// leading slash do. A ".." is not folded away: "/x/../y" may differ from "/y" when x is a link.
TEST(SameGrantPath, ComparesComponentByComponent) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"a//b", "a/b/", true},   {"/x/a.mov", "/x//a.mov", true}, {"/x/./a.mov", "/x/a.mov", true},
        {"/x/a.mov", "x/a.mov", false}, {"/x/../y/a.mov", "/y/a.mov", false}, {"/x/a.mov", "/x/A.mov", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kelvoro::same_grant_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
