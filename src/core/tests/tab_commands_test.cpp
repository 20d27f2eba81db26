/*
 * Drives the tab commands through a dispatcher against a fake app and checks what a caller can
 * observe: the session number answered, the tab's handle, child processes, output files and
 * players. Starting a tab counts its sessions up from 1, and once the tab has been closed a start
 * answers 0. FakePlayers stands in for the real player stop and notes whether the tab's handle
 * still existed when it was called. The checks run straight after an answer, without polling, so
 * they hold only if the command finished its clean-up before answering.
 */
#include "core/tab_commands.h"

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/preview_state.h"
#include "core/testing/fake_app.h"
#include "core/tests/preview_job_support.h"
#include "platform/shell/local_file_grants.h"
#include "support/fixtures.h"

using kelvoro::Answer;
using kelvoro::AppError;
using kelvoro::AppHandle;
using kelvoro::AppStatus;
using kelvoro::PreviewState;
using kelvoro::testing::call;
using nlohmann::json;

namespace {

// Players at the seam close_tab uses: each has a real thread and a view that lives on the main
// thread; a stop ends the thread, removes the view on the main thread and then reports success,
// a failure, or throws.
class FakePlayers final : public kelvoro::TabPlayerStop {
public:
    enum class Outcome { Succeed, Fail, Throw };

    // The app is kept by reference and used again in the destructor, to remove the views of
    // players that were never stopped.
    FakePlayers(AppHandle& app, std::shared_ptr<PreviewState> state) : app_(app), state_(std::move(state)) {}
    ~FakePlayers() override {
        for (auto& [tab, player] : players_) stop_now(tab);
    }

    // Returns once the view exists, so a test can check it at once. The thread keeps a plain
    // pointer to its map entry, which stays valid because std::map does not move its nodes when
    // others are added.
    void start(std::uint64_t tab) {
        Player* player = nullptr;
        {
            std::lock_guard lock(mutex_);
            player = &players_[tab];
        }
        player->thread = std::thread([this, player] {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return player->stopping; });
        });
        on_main([this, tab] { views_.insert(tab); });
    }
    bool running(std::uint64_t tab) const { return players_.contains(tab) && players_.at(tab).thread.joinable(); }
    // Asks on the main thread, since views_ has no lock and is touched nowhere else.
    bool has_view(std::uint64_t tab) {
        bool present = false;
        on_main([&] { present = views_.contains(tab); });
        return present;
    }

    Outcome outcome = Outcome::Succeed;
    // One entry per stop: true if the tab still had its preview handle at that moment.
    std::vector<bool> handle_present_at_stop;

    // The handle is looked up before anything is awaited, so the entry shows the state in which
    // the caller made the call. Joining a thread and waiting for the main thread both block, hence
    // the blocking pool. The chosen outcome applies only after the player is really gone, so Fail
    // and Throw leave neither thread nor view behind.
    asio::awaitable<AppStatus> stop(AppHandle& app, std::uint64_t tab) override {
        handle_present_at_stop.push_back(state_->get_handle(tab) != nullptr);
        auto job = [this, tab] { stop_now(tab); };
        auto stopped = co_await app.runtime().blocking(std::move(job));
        if (!stopped) co_return kelvoro::fail(AppError::internal(stopped.error()));
        if (outcome == Outcome::Throw) throw std::runtime_error("player stop blew up");
        if (outcome == Outcome::Fail) co_return kelvoro::fail(AppError::internal("stopping the native player failed"));
        co_return common::Unit{};
    }

private:
    struct Player {
        std::thread thread;
        // Guarded by mutex_; the player's thread waits on cv_ until it is true.
        bool stopping = false;
    };

    // Blocks until the work has run, which is what keeps the references captured here valid.
    void on_main(std::function<void()> work) {
        std::promise<void> done;
        app_.post_to_main([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Does nothing for an unknown tab or one already stopped, so the destructor can call it for
    // every entry. The flag is set under the mutex so that the waiting thread cannot miss the
    // wake-up, and the view goes only after the join.
    void stop_now(std::uint64_t tab) {
        auto it = players_.find(tab);
        if (it == players_.end() || !it->second.thread.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            it->second.stopping = true;
        }
        cv_.notify_all();
        it->second.thread.join();
        on_main([this, tab] { views_.erase(tab); });
    }

    AppHandle& app_;
    std::shared_ptr<PreviewState> state_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Player> players_;
    std::set<std::uint64_t> views_;  // main thread only
};

class TabCommandsTest : public ::testing::Test {
protected:
    TabCommandsTest() {
        kelvoro::register_tab_commands(dispatcher);
        app.states().manage(state);
        // Registered under the interface type, not as FakePlayers, because that is the type the
        // state is looked up by.
        app.states().manage<kelvoro::TabPlayerStop>(players);
        app.states().manage<kelvoro::AssetGrants>(std::make_shared<shell::LocalFileGrants>(
            std::make_shared<shell::LocalFileScope>(std::vector<std::string>{}, shell::LocalFileScope::Variables{})));
    }
    void TearDown() override { EXPECT_TRUE(test_support::child_pids().empty()); }
    Answer start(std::uint64_t tab) { return call(dispatcher, app, "start_preview_session", {{"tabId", tab}}); }
    Answer close(std::uint64_t tab) { return call(dispatcher, app, "close_tab", {{"tabId", tab}}); }

    kelvoro::testing::FakeApp app;
    kelvoro::Dispatcher dispatcher;
    std::shared_ptr<PreviewState> state = std::make_shared<PreviewState>();
    // Built from app and state, so it has to be declared after both.
    std::shared_ptr<FakePlayers> players = std::make_shared<FakePlayers>(app, state);
};

// Numbers are kept per tab: tab 2 gets 1 while tab 1 is at 2, and 2 after tab 1 was closed.
// Closing is repeatable, and closing a tab never started, such as 7, marks it closed too.
TEST_F(TabCommandsTest, SessionsRiseUntilTheTabIsClosed) {
    EXPECT_EQ(start(1).value(), json(1));
    EXPECT_EQ(start(1).value(), json(2));
    EXPECT_EQ(start(2).value(), json(1));
    EXPECT_EQ(close(1).value(), json(nullptr));
    EXPECT_EQ(close(1).value(), json(nullptr));
    EXPECT_EQ(start(1).value(), json(0));
    EXPECT_EQ(state->get_handle(1), nullptr);
    EXPECT_EQ(close(7).value(), json(nullptr));  // never seen
    EXPECT_EQ(start(7).value(), json(0));
    EXPECT_EQ(start(2).value(), json(2));
}

TEST_F(TabCommandsTest, AnswersOnlyOnceThePreviousWorkIsGone) {
    test_support::TempDir dir;
    ASSERT_EQ(start(3).value(), json(1));
    tab_test::attach_running_job(*state->get_handle(3), dir / "first.mp4");
    EXPECT_EQ(start(3).value(), json(2));
    EXPECT_TRUE(test_support::child_pids().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "first.mp4"));

    tab_test::attach_running_job(*state->get_handle(3), dir / "second.mp4");
    EXPECT_EQ(close(3).value(), json(nullptr));
    EXPECT_TRUE(test_support::child_pids().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "second.mp4"));
}

// Every general blocking thread is held by other work (slow probes, long tool runs): the
// clean-up of the old session still runs at once, on threads of its own.
TEST_F(TabCommandsTest, CleanUpNeverWaitsBehindOtherBlockingWork) {
    test_support::TempDir dir;
    ASSERT_EQ(start(4).value(), json(1));
    tab_test::attach_running_job(*state->get_handle(4), dir / "running.mp4");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // All copies of the future share one state, so a single set_value lets the 16 tasks go.
    for (int i = 0; i < 16; ++i) app.runtime().run_detached([released] { released.wait(); });

    auto responder = std::make_shared<kelvoro::testing::CapturingResponder>();
    ASSERT_TRUE(dispatcher.dispatch("start_preview_session", {{"tabId", 4}}, responder, app));
    const Answer answer = responder->wait(std::chrono::seconds(15));
    // Both facts are sampled before the release; afterwards the freed threads could have done the
    // clean-up and hidden a delay.
    const bool process_gone = test_support::child_pids().empty();
    const bool file_gone = !std::filesystem::exists(dir / "running.mp4");
    release.set_value();
    ASSERT_TRUE(answer) << "no answer while the blocking threads were busy";
    EXPECT_EQ(*answer, json(2));
    EXPECT_TRUE(process_gone);
    EXPECT_TRUE(file_gone);
}

// The id is missing, a string, negative or a fraction. Each is rejected with plain text naming the
// key and the command. The final start answers 2, not 0, so tab 1 was not closed.
TEST_F(TabCommandsTest, UnreadableTabIdChangesNothing) {
    ASSERT_EQ(start(1).value(), json(1));
    for (const json& bad : {json::object(), json{{"tabId", "1"}}, json{{"tabId", -1}}, json{{"tabId", 1.5}}}) {
        auto r = call(dispatcher, app, "close_tab", bad);
        ASSERT_FALSE(r) << bad;
        const auto* text = std::get_if<std::string>(&r.error());
        ASSERT_NE(text, nullptr) << bad;
        EXPECT_NE(text->find("tabId"), std::string::npos) << *text;
        EXPECT_NE(text->find("close_tab"), std::string::npos) << *text;
    }
    EXPECT_EQ(start(1).value(), json(2));
}

TEST_F(TabCommandsTest, ConcurrentStartsGetConsecutiveSessions) {
    ASSERT_EQ(start(4).value(), json(1));
    std::vector<std::shared_ptr<kelvoro::testing::CapturingResponder>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::make_shared<kelvoro::testing::CapturingResponder>());
        ASSERT_TRUE(dispatcher.dispatch("start_preview_session", {{"tabId", 4}}, calls.back(), app));
    }
    // Answers may arrive in any order, and a multiset keeps a number given twice visible. The
    // first start took 1, so six more give 2 to 7.
    std::multiset<std::uint64_t> sessions;
    for (auto& c : calls) {
        auto answer = c->wait();
        ASSERT_TRUE(answer);
        sessions.insert(answer->get<std::uint64_t>());
    }
    EXPECT_EQ(sessions, (std::multiset<std::uint64_t>{2, 3, 4, 5, 6, 7}));
}

TEST_F(TabCommandsTest, CloseStopsThePlayerFirstWhateverTheStopAnswers) {
    using Outcome = FakePlayers::Outcome;
    std::uint64_t tab = 10;
    for (Outcome outcome : {Outcome::Succeed, Outcome::Fail, Outcome::Throw}) {
        // Each round needs a fresh tab (11, 12, 13), as a closed one would answer 0 instead of 1.
        ++tab;
        ASSERT_EQ(start(tab).value(), json(1));
        players->start(tab);
        ASSERT_TRUE(players->has_view(tab));
        players->outcome = outcome;
        players->handle_present_at_stop.clear();

        EXPECT_EQ(close(tab).value(), json(nullptr));
        EXPECT_FALSE(players->running(tab));
        EXPECT_FALSE(players->has_view(tab));
        EXPECT_EQ(players->handle_present_at_stop, std::vector<bool>{true});  // the stop came first
        // The 0 shows that the tab was closed even when the stop failed or threw.
        EXPECT_EQ(start(tab).value(), json(0));
    }
}

TEST_F(TabCommandsTest, MissingStatesAreTheShellsRejection) {
    kelvoro::testing::FakeApp bare;
    auto r = call(dispatcher, bare, "close_tab", {{"tabId", 1}});
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<std::string>(r.error()));
    EXPECT_NE(std::get<std::string>(r.error()).find("close_tab"), std::string::npos);
}

}  // namespace
