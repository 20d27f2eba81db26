/*
 * Drives the native player's commands through a dispatcher, as a page would, against a fake engine
 * and fake views that write what happens to them into one journal. A start goes from the command
 * through the optional early opening and GPU preparation to a view and a registered player, whose
 * thread then plays the session. Tests read the answer, the registry, the shared controls and the
 * order of journal entries. Since player threads work on after a start has answered, their entries
 * are waited for; once a stop has answered, they can be counted at once. The derived fixtures plug
 * in their early steps before the common set-up runs, because that set-up copies them into the
 * services.
 */
#include "native_player/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/testing/fake_app.h"
#include "fakes.h"
#include "native_player/events.h"
#include "native_player/player_registry.h"
#include "support/fixtures.h"

namespace kelvoro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Journal;

// Counts the work posted to the main thread, so a test can wait for a post it expects; can
// also drop the work unrun or refuse it.
class CountingApp : public kelvoro::testing::FakeApp {
public:
    // Run passes the work on, Drop returns without running it, and Refuse throws out of the post
    // itself.
    enum class Posting { Run, Drop, Refuse };
    void post_to_main(std::function<void()> work) override {
        // Counted before the mode is looked at, so refused and dropped posts count as well.
        posts.fetch_add(1);
        if (posting == Posting::Refuse) throw std::runtime_error("the main loop is gone");
        if (posting == Posting::Drop) return;
        FakeApp::post_to_main(std::move(work));
    }
    std::atomic<int> posts{0};
    std::atomic<Posting> posting{Posting::Run};
};

// The journal and the engine are declared ahead of the state and the app because sessions, views
// and openers hold references to them, and members are destroyed in reverse order.
struct CommandsFixture : ::testing::Test {
    Journal journal;
    testing::FakeEngine engine{journal, std::make_shared<testing::EngineTap>(), {}};
    std::atomic<int> views{0};
    // Runs before a view is counted and journalled, so a hook that throws leaves no trace of a
    // view. Tests replace it to delay or fail the creation.
    std::function<void()> before_view = [] {};
    EarlyOpener open_early;  // none: the player thread opens the file itself
    GpuPreparer prepare_gpu;  // none: the view does its GPU work itself
    std::shared_ptr<NativePlayerState> state;
    CountingApp app;
    Dispatcher dispatcher;

    // Copies `open_early` and `prepare_gpu` into the services, so a derived fixture has to set
    // them before it calls this; a later change would not reach the state.
    void SetUp() override {
        PlayerServices services;
        services.obtain_surface = [this](AppHandle&, const PlayerCanvasRect& rect, std::shared_ptr<PreparedGpu> gpu)
            -> AppResult<std::shared_ptr<PlayerSurface>> {
            before_view();
            // Views are numbered in the order they are made within one test: the first is "view1",
            // its replacement after a restart "view2".
            std::string name = "view" + std::to_string(++views);
            // The width is cut to a whole number and tells which start made the view: a restart
            // with an 800 wide rectangle gives "view2 created 800".
            journal.add(name + " created " + std::to_string(int(rect.width)) + (gpu ? " on the prepared GPU" : ""));
            return std::shared_ptr<PlayerSurface>(std::make_shared<testing::FakeSurface>(name, journal));
        };
        services.loop = LoopServices{engine.opener(), sleep_for_real, open_early};
        services.prepare_gpu = prepare_gpu;
        state = std::make_shared<NativePlayerState>(std::move(services));
        // The commands get the registry from the application's states, while the fixture keeps its
        // own pointer to look at the same object.
        app.states().manage(state);
        register_player_commands(dispatcher);
    }
    // Ends the remaining players while the journal and the engine's tap still exist, since their
    // sessions and views write to the journal as they are released.
    void TearDown() override { state->stop_all(); }

    Answer call(const std::string& name, json args) { return kelvoro::testing::call(dispatcher, app, name, std::move(args)); }
    // Starts with a 640x360 rectangle unless the test gives its own, which may be in the array or
    // the object form.
    Answer start(std::uint64_t tab, const std::string& path, json rect = json::array({0, 0, 640, 360})) {
        return call("start_native_player", {{"tabId", tab}, {"path", path}, {"rect", rect}});
    }
    // Null when the tab has no player, so callers assert on the pointer before they use it.
    std::shared_ptr<SharedControls> controls_of(std::uint64_t tab) {
        auto player = state->find(tab);
        return player ? player->controls() : nullptr;
    }
    // A registered player whose thread does nothing: for commands that only store controls.
    std::shared_ptr<SharedControls> idle_player(std::uint64_t tab) {
        // The test and the session share these controls, so what a command stores can be read here
        // without a player loop consuming it first.
        auto controls = std::make_shared<SharedControls>(false);
        state->insert(tab, std::make_shared<PlayerSession>(controls, std::thread([] {})));
        return controls;
    }
    // Gives both kinds of rejection as text: a plain string as it is, an `AppError` as its JSON. A
    // successful answer gives the empty string, which matches none of the expected messages.
    static std::string rejection_text(const Answer& a) {
        if (a) return "";
        if (const auto* s = std::get_if<std::string>(&a.error())) return *s;
        return std::get<AppError>(a.error()).to_json_text();
    }
};

TEST_F(CommandsFixture, SeeksClampNegativeTargetsAndOnlyTheLastOfTwoIsPending) {
    auto controls = idle_player(7);
    ASSERT_TRUE(call("seek_native_player", {{"tabId", 7}, {"seconds", -5}}));
    // Compares bits because 0.0 == -0.0 holds: a target of -5 has to be stored as positive zero,
    // which a plain comparison could not tell apart.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(controls->take_seek()), std::bit_cast<std::uint64_t>(0.0));
    ASSERT_TRUE(call("seek_native_player", {{"tabId", 7}, {"seconds", -0.0}}));
    // A negative zero is not below zero, so a simple "less than" clamp would let it through; the
    // sign bit shows that it was normalised.
    EXPECT_FALSE(std::signbit(controls->take_seek()));
    ASSERT_TRUE(call("seek_native_player", {{"tabId", 7}, {"seconds", 3.5}}));
    ASSERT_TRUE(call("seek_native_player", {{"tabId", 7}, {"seconds", 9.25}}));
    EXPECT_EQ(controls->take_seek(), 9.25);
    EXPECT_TRUE(std::isnan(controls->take_seek()));
}

// The volume is limited to the range 0 to 1 and kept as a float, independently of the muted flag:
// 1.5 with muted on stores 1.0 and still stores muted as true.
TEST_F(CommandsFixture, VolumeIsClampedAndMutedStoredAsGiven) {
    auto controls = idle_player(7);
    struct Case {
        double volume;
        bool muted;
        float stored;
    } cases[] = {{1.5, true, 1.0f}, {-0.25, false, 0.0f}, {0.4, true, 0.4f}};
    for (const auto& c : cases) {
        ASSERT_TRUE(call("set_native_player_volume", {{"tabId", 7}, {"volume", c.volume}, {"muted", c.muted}}));
        EXPECT_EQ(controls->load_volume(), c.stored) << c.volume;
        EXPECT_EQ(controls->muted.load(), c.muted) << c.volume;
    }
}

// Hiding tab 7 leaves tab 8 as the render owner; showing tab 7 makes it the owner. The playing and
// checkerboard commands are checked here as well, as plain stores into the same controls.
TEST_F(CommandsFixture, VisibilityHidesWithoutTouchingTheOwnerAndShowingTakesIt) {
    auto seven = idle_player(7);
    idle_player(8);
    // The owner is shared state outside the fixture, so the test sets a known value instead of
    // relying on what an earlier test left.
    RENDER_OWNER.store(8);
    ASSERT_TRUE(call("set_native_player_visible", {{"tabId", 7}, {"visible", false}}));
    EXPECT_TRUE(seven->hidden.load());
    EXPECT_EQ(RENDER_OWNER.load(), 8u);
    ASSERT_TRUE(call("set_native_player_visible", {{"tabId", 7}, {"visible", true}}));
    EXPECT_FALSE(seven->hidden.load());
    EXPECT_EQ(RENDER_OWNER.load(), 7u);
    ASSERT_TRUE(call("set_native_player_playing", {{"tabId", 7}, {"playing", false}}));
    ASSERT_TRUE(call("set_native_player_checkerboard", {{"tabId", 7}, {"enabled", true}}));
    EXPECT_FALSE(seven->playing.load());
    EXPECT_TRUE(seven->checkerboard.load());
}

// The five control commands give the same internal error when the tab has no player.
TEST_F(CommandsFixture, ControlCommandsForATabWithoutAPlayerFail) {
    RENDER_OWNER.store(3);
    std::pair<const char*, json> calls[] = {
        {"set_native_player_playing", {{"tabId", 9}, {"playing", true}}},
        {"seek_native_player", {{"tabId", 9}, {"seconds", 1}}},
        {"set_native_player_volume", {{"tabId", 9}, {"volume", 1}, {"muted", false}}},
        {"set_native_player_checkerboard", {{"tabId", 9}, {"enabled", true}}},
        {"set_native_player_visible", {{"tabId", 9}, {"visible", true}}},
    };
    for (const auto& [name, args] : calls)
        EXPECT_EQ(rejection_text(call(name, args)), R"({"code":"internal","detail":"no native player session"})")
            << name;
    // Showing a tab has to find its player before it takes the ownership; in the other order a
    // failed call would leave tab 9, which has no player, as the owner.
    EXPECT_EQ(RENDER_OWNER.load(), 3u);
}

// Valid rectangles end up in the tab's slot, whether sent as an array or as an object, and an
// unknown key such as "z" is ignored. A malformed one is refused while the arguments are read, so
// the slot stays empty.
TEST_F(CommandsFixture, RectanglesAreReadInBothFormsAndMalformedOnesNeverReachTheCommand) {
    idle_player(7);
    ASSERT_TRUE(call("update_native_player_rect", {{"tabId", 7}, {"rect", json::array({10, 20, 640, 360})}}));
    // Taking the rectangle also empties the slot, so the next check cannot pass on the value
    // stored here.
    EXPECT_EQ(take_rect_slot(7), (PlayerCanvasRect{10, 20, 640, 360}));
    ASSERT_TRUE(call("update_native_player_rect",
                     {{"tabId", 7}, {"rect", {{"x", 10}, {"y", 20.0}, {"width", 640}, {"height", 360}, {"z", "any"}}}}));
    EXPECT_EQ(take_rect_slot(7), (PlayerCanvasRect{10, 20, 640, 360}));

    // Covers a wrong length, a missing field, wrong element types in both forms, and values that
    // are neither array nor object. The texts are compared word for word.
    struct Case {
        json rect;
        std::string why;
    } rejected[] = {
        {json::array({10, 20, 640}), "invalid length 3, expected struct PlayerCanvasRect with 4 elements"},
        {{{"x", 10}, {"y", 20}, {"width", 640}}, "missing field `height`"},
        {{{"x", 10}, {"y", "20"}, {"width", 640}, {"height", 1}}, "invalid type: string \"20\", expected f64"},
        {json::array({1, 2, 3, true}), "invalid type: boolean `true`, expected f64"},
        {"10,20,640,360", "invalid type: string \"10,20,640,360\", expected struct PlayerCanvasRect"},
        {nullptr, "invalid type: null, expected struct PlayerCanvasRect"},
    };
    for (const auto& c : rejected) {
        auto answer = call("update_native_player_rect", {{"tabId", 7}, {"rect", c.rect}});
        // The rejection is a plain string naming the argument and the command, followed by the
        // reader's own reason.
        EXPECT_EQ(rejection_text(answer),
                  "invalid args `rect` for command `update_native_player_rect`: " + c.why);
        EXPECT_FALSE(take_rect_slot(7).has_value()) << c.rect.dump();
    }
}

// Unlike the control commands, a rectangle for a tab without a player is answered with success and
// null. It is not kept, so a later start of that tab cannot pick up an outdated one.
TEST_F(CommandsFixture, UpdatingATabWithoutAPlayerStoresNothing) {
    auto answer = call("update_native_player_rect", {{"tabId", 9}, {"rect", json::array({1, 2, 3, 4})}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_FALSE(take_rect_slot(9).has_value());
}

TEST_F(CommandsFixture, StoppingWithoutAPlayerStillDropsThePendingRectangle) {
    // Writes the slot directly, because the update command stores nothing for a tab without a
    // player.
    update_rect_slot(9, {1, 2, 3, 4});
    auto first = call("stop_native_player", {{"tabId", 9}});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_null());
    EXPECT_FALSE(take_rect_slot(9).has_value());
    // Stopping a second time succeeds too, so callers need not know whether a player exists.
    EXPECT_TRUE(call("stop_native_player", {{"tabId", 9}}));
}

// Follows one player from start to stop. The metadata and the controls are ready when the start
// answers, while opening, playing and the first rectangle happen on the player's thread and are
// waited for.
TEST_F(CommandsFixture, StartAnswersTheMetadataAndStopRemovesViewAndThread) {
    auto clip = test_support::fixture("hap_alpha_64x48.mov");
    auto answer = start(5, clip.string(), {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}});
    ASSERT_TRUE(answer) << rejection_text(answer);
    EXPECT_EQ((*answer)["width"], 64);
    EXPECT_EQ((*answer)["pixFmt"], "rgba");
    EXPECT_EQ((*answer)["hasAlpha"], true);
    EXPECT_EQ(RENDER_OWNER.load(), 5u);
    auto controls = controls_of(5);
    ASSERT_TRUE(controls);
    EXPECT_TRUE(controls->checkerboard.load()) << "on for a source with alpha";
    ASSERT_TRUE(journal.wait_for("hap_alpha_64x48.mov play"));
    // The open entry is written before the play entry of the same session, so once play has been
    // seen it can be counted without waiting.
    EXPECT_EQ(journal.count("hap_alpha_64x48.mov open Rgba"), 1u);
    ASSERT_TRUE(journal.wait_for("view1 rect 320x240")) << "the first rectangle is applied on the first turn";

    ASSERT_TRUE(call("stop_native_player", {{"tabId", 5}}));
    // By the time the stop answers, the player has left the registry and its thread has let go of
    // view and session, so the counts below need no wait.
    EXPECT_EQ(state->find(5), nullptr);
    EXPECT_EQ(journal.count("view1 view removed"), 1u) << "removed by the time stop answers";
    EXPECT_EQ(journal.count("hap_alpha_64x48.mov engine released"), 1u);
}

// The new file is checked before the old player is touched. The same player object stays
// registered, it has no stop request, and no second view is made.
TEST_F(CommandsFixture, ABadPathKeepsTheExistingPlayerRunning) {
    auto clip = test_support::fixture("hap_64x48.mov");
    ASSERT_TRUE(start(5, clip.string()));
    auto player = state->find(5);
    auto answer = start(5, "/nonexistent/clip.mov");
    ASSERT_FALSE(answer);
    EXPECT_EQ(std::get<AppError>(answer.error()).code, ErrorCode::FileNotFound);
    EXPECT_EQ(state->find(5), player);
    EXPECT_FALSE(player->controls()->stop_requested.load());
    EXPECT_EQ(journal.count("hap_64x48.mov engine released"), 0u);
    EXPECT_EQ(views.load(), 1);
}

// The same commands with the file opened while it is probed.
struct EarlyOpenFixture : CommandsFixture {
    // The opener is set first because the base set-up copies it into the services.
    void SetUp() override {
        open_early = engine.early_opener(strandel::PixelFormat::Rgba);
        CommandsFixture::SetUp();
    }
};

TEST_F(EarlyOpenFixture, ThePlayerPlaysTheSessionOpenedWhileProbing) {
    ASSERT_TRUE(start(5, test_support::fixture("hap_64x48.mov").string()));
    ASSERT_TRUE(journal.wait_for("hap_64x48.mov play"));
    // The early session is the one that plays: one early open, no ordinary open, and a single
    // release after the stop.
    EXPECT_EQ(journal.count("hap_64x48.mov early open Rgba"), 1u);
    EXPECT_EQ(journal.count("hap_64x48.mov open Rgba"), 0u) << "not opened a second time";
    ASSERT_TRUE(call("stop_native_player", {{"tabId", 5}}));
    EXPECT_EQ(journal.count("hap_64x48.mov engine released"), 1u);
}

// The file is opened while the probe is still judging it, so a session can exist when the probe
// fails. It must be released and no view made.
TEST_F(EarlyOpenFixture, AFailedProbeReleasesTheSessionOpenedMeanwhile) {
    auto answer = start(5, test_support::fixture("not_media.mov").string());
    ASSERT_FALSE(answer);
    EXPECT_EQ(std::get<AppError>(answer.error()).code, ErrorCode::ProbeFailed);
    // Waits instead of counting, as the release may come after the start has answered.
    EXPECT_TRUE(journal.wait_for("not_media.mov engine released", 1, std::chrono::seconds(10)));
    EXPECT_EQ(views.load(), 0);
}

// The path is checked before the early opener is called: a missing file is answered as not found
// and leaves no early open in the journal.
TEST_F(EarlyOpenFixture, OnlyARegularFileIsOpenedWhileProbing) {
    auto answer = start(5, "/nonexistent/clip.mov");
    ASSERT_FALSE(answer);
    EXPECT_EQ(std::get<AppError>(answer.error()).code, ErrorCode::FileNotFound);
    EXPECT_EQ(journal.count("clip.mov early open Rgba"), 0u);
}

TEST_F(EarlyOpenFixture, ASessionOpenedInAnotherFormatIsReleasedAndTheFileOpenedAgain) {
    // H.264 in yuv420p plays as NV12; the early session chose RGBA.
    ASSERT_TRUE(start(5, test_support::fixture("h264_64x48.mov").string()));
    ASSERT_TRUE(journal.wait_for("h264_64x48.mov play"));
    auto all = journal.entries();
    // Needs no check of its own: a missing entry gives the end of the list, which cannot lie
    // before `reopened`, so the comparison below would fail.
    auto released = std::find(all.begin(), all.end(), "h264_64x48.mov engine released");
    auto reopened = std::find(all.begin(), all.end(), "h264_64x48.mov open Nv12");
    ASSERT_NE(reopened, all.end());
    EXPECT_LT(released, reopened) << "the unusable session is let go before the file is opened again";
}

// GPU work prepared while probing, journalled when it is made and released.
class FakeGpu : public PreparedGpu {
public:
    FakeGpu(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    // Runs when the last holder lets go, so the entry shows the moment the GPU work is really
    // given up.
    ~FakeGpu() override { journal_.add(name_ + " released"); }

private:
    Journal& journal_;
    std::string name_;
};

// The same commands with the file opened and the GPU prepared while it is probed.
struct EarlyGpuFixture : CommandsFixture {
    // Numbers the preparations, so a restart's "gpu2" can be told from the first start's "gpu1".
    std::atomic<int> prepared{0};
    void SetUp() override {
        open_early = engine.early_opener(strandel::PixelFormat::Rgba);
        // Journals the context before it asks for the stream's shape, as the context does not
        // depend on it. With the early opener above, the shape gives "gpu1 prepared rgba 64x48".
        prepare_gpu = [this](const ShapeSource& shape_of_stream) -> std::shared_ptr<PreparedGpu> {
            std::string name = "gpu" + std::to_string(++prepared);
            journal.add(name + " context made");
            auto shape = shape_of_stream();
            // Without a shape there is nothing to prepare for, but the context is still handed
            // back and its release still journalled.
            if (!shape) return std::make_shared<FakeGpu>(journal, name);
            journal.add(name + " prepared " + (shape->nv12 ? "nv12 " : "rgba ") + std::to_string(shape->width) + "x" +
                        std::to_string(shape->height));
            return std::make_shared<FakeGpu>(journal, name);
        };
        CommandsFixture::SetUp();
    }
};

// The opened stream tells the file's metadata: the start answers it without a probe.
struct DescribedFixture : CommandsFixture {
    VideoMetadata told;
    void SetUp() override {
        told.codec_name = "told";
        told.width = 64;
        told.height = 48;
        told.duration_secs = 2.5;
        told.pix_fmt = "rgba";
        told.has_alpha = true;
        // Wraps the plain early opener and adds the description to the session it opened; a failed
        // open is passed on unchanged. Both captures are copies, so the opener does not depend on
        // the fixture's members.
        open_early = [plain = engine.early_opener(strandel::PixelFormat::Rgba), told = told](const std::string& path) {
            auto opened = plain(path);
            if (opened) opened->metadata = told;
            return opened;
        };
        CommandsFixture::SetUp();
    }
};

TEST_F(DescribedFixture, AStartAnswersTheOpenedStreamsDescriptionWithoutProbing) {
    // A text file: a probe would refuse it, so an answer shows that none ran.
    auto answer = start(5, test_support::fixture("not_media.mov").string());
    ASSERT_TRUE(answer) << rejection_text(answer);
    // Compares the complete JSON, so a field that came from elsewhere or was left out would show.
    EXPECT_EQ(answer->dump(), told.to_json().dump());
    ASSERT_TRUE(journal.wait_for("not_media.mov play"));
    EXPECT_EQ(journal.count("not_media.mov open Rgba"), 0u);
}

// The preparation has to be finished before the view is created, and the view has to receive it:
// its entry ends in "on the prepared GPU". The early session is then played without a second open.
TEST_F(EarlyGpuFixture, TheViewIsMadeOnTheGpuPreparedWhileProbing) {
    ASSERT_TRUE(start(5, test_support::fixture("hap_64x48.mov").string()));
    ASSERT_TRUE(journal.wait_for("hap_64x48.mov play"));
    auto all = journal.entries();
    auto prepared = std::find(all.begin(), all.end(), "gpu1 prepared rgba 64x48");
    auto created = std::find(all.begin(), all.end(), "view1 created 640 on the prepared GPU");
    ASSERT_NE(prepared, all.end());
    ASSERT_NE(created, all.end());
    EXPECT_LT(prepared, created);
    EXPECT_EQ(journal.count("hap_64x48.mov early open Rgba"), 1u);
    EXPECT_EQ(journal.count("hap_64x48.mov open Rgba"), 0u);
}

// When the probe fails, both things begun alongside it, the session and the GPU work, have to be
// released, and no view may be made from them.
TEST_F(EarlyGpuFixture, AFailedProbeReleasesTheGpuPreparedMeanwhileAndMakesNoView) {
    auto answer = start(5, test_support::fixture("not_media.mov").string());
    ASSERT_FALSE(answer);
    EXPECT_EQ(std::get<AppError>(answer.error()).code, ErrorCode::ProbeFailed);
    EXPECT_TRUE(journal.wait_for("not_media.mov engine released", 1, std::chrono::seconds(10)));
    EXPECT_TRUE(journal.wait_for("gpu1 released", 1, std::chrono::seconds(10)));
    EXPECT_EQ(views.load(), 0);
}

// Preparing early must not bring the new view forward: the old session is released first, then the
// old view is removed, and only then is the second view created.
TEST_F(EarlyGpuFixture, ARestartStillJoinsTheOldPlayerBeforeTheNewViewIsMade) {
    ASSERT_TRUE(start(5, test_support::fixture("hap_64x48.mov").string()));
    ASSERT_TRUE(start(5, test_support::fixture("hapq_64x48.mov").string(), json::array({0, 0, 800, 450})));
    auto all = journal.entries();
    auto released = std::find(all.begin(), all.end(), "hap_64x48.mov engine released");
    auto removed = std::find(all.begin(), all.end(), "view1 view removed");
    auto created = std::find(all.begin(), all.end(), "view2 created 800 on the prepared GPU");
    ASSERT_NE(created, all.end());
    EXPECT_LT(released, removed);
    EXPECT_LT(removed, created);
    EXPECT_NE(state->find(5), nullptr);
    ASSERT_TRUE(call("stop_native_player", {{"tabId", 5}}));
    // Each prepared GPU is released once and has its own name, so a sum of 2 means that both the
    // replaced and the stopped player gave theirs up.
    EXPECT_EQ(journal.count("gpu1 released") + journal.count("gpu2 released"), 2u);
}

// The same order without GPU preparation. A missing release or removal entry would be found at the
// end of the list and fail the comparisons.
TEST_F(CommandsFixture, ARestartJoinsTheOldPlayerBeforeTheNewViewIsMade) {
    ASSERT_TRUE(start(5, test_support::fixture("hap_64x48.mov").string()));
    ASSERT_TRUE(start(5, test_support::fixture("hapq_64x48.mov").string(), json::array({0, 0, 800, 450})));
    auto all = journal.entries();
    auto released = std::find(all.begin(), all.end(), "hap_64x48.mov engine released");
    auto removed = std::find(all.begin(), all.end(), "view1 view removed");
    auto created = std::find(all.begin(), all.end(), "view2 created 800");
    ASSERT_NE(created, all.end());
    EXPECT_LT(released, removed);
    EXPECT_LT(removed, created);
    EXPECT_NE(state->find(5), nullptr);
}

TEST_F(CommandsFixture, OverlappingStartsForOneTabLeaveExactlyOnePlayer) {
    // The first view is made only once the second start has posted its own view creation, so
    // both pass the removal step before either registers.
    before_view = [this] {
        // Only the first view waits; later ones are made at once. The deadline lets a start that
        // never posts fail the test instead of hanging it.
        if (views.load() > 0) return;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (app.posts.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    };
    auto clip = test_support::fixture("hap_64x48.mov").string();
    // Begins as a rejection, so a start that never stored its answer cannot pass for a successful
    // one.
    Answer first = reject_text("not answered"), second = reject_text("not answered");
    // Each call returns only when its start is answered, so overlapping the two takes two threads.
    std::thread a([&] { first = start(5, clip); });
    std::thread b([&] { second = start(5, clip); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << rejection_text(first);
    ASSERT_TRUE(second) << rejection_text(second);
    EXPECT_EQ(views.load(), 2);
    // Either start may register last, so the test only asks that one of the two views was removed,
    // not which.
    EXPECT_EQ(journal.count("view1 view removed") + journal.count("view2 view removed"), 1u)
        << "the replaced player was stopped";
    EXPECT_EQ(journal.count("hap_64x48.mov engine released"), 1u);
    EXPECT_NE(state->find(5), nullptr);
    // Whatever the replaced player took or dropped, the survivor gets the tab's latest rectangle.
    const std::string survivor = journal.count("view1 view removed") == 1 ? "view2" : "view1";
    // A rectangle sits in one slot per tab and is emptied by whoever takes it, so the replaced
    // player could have used it up; the surviving view must still be given 640x360.
    EXPECT_TRUE(journal.wait_for(survivor + " rect 640x360")) << survivor;
}

// Three ways for the view to fail: the post throws, the posted work is dropped unrun so the start
// waits on a channel that closes, or making the view throws. Each becomes an internal error with
// its own detail, and no player is registered.
TEST_F(CommandsFixture, ViewCreationFailuresAnswerInternalAndKeepTheRectangle) {
    auto clip = test_support::fixture("hap_64x48.mov").string();
    struct Case {
        CountingApp::Posting posting;
        bool view_fails;
        std::string detail;
    } cases[] = {
        {CountingApp::Posting::Refuse, false, "dispatch to the main thread failed: the main loop is gone"},
        {CountingApp::Posting::Drop, false, "waiting for surface initialisation failed: receiving on a closed channel"},
        {CountingApp::Posting::Run, true, "no window"},
    };
    for (const auto& c : cases) {
        app.posting = c.posting;
        // Refers to the current case, so it is set anew in each round.
        before_view = [&] {
            if (c.view_fails) throw std::runtime_error("no window");
        };
        auto answer = start(6, clip);
        ASSERT_FALSE(answer);
        EXPECT_EQ(rejection_text(answer), json({{"code", "internal"}, {"detail", c.detail}}).dump());
        // The rectangle stays in the slot after the failure. Taking it here also empties the slot,
        // so the next round has to store its own.
        EXPECT_EQ(take_rect_slot(6), (PlayerCanvasRect{0, 0, 640, 360}));
        EXPECT_EQ(state->find(6), nullptr);
    }
}

TEST_F(CommandsFixture, StopAllEndsEveryPlayer) {
    auto clip = test_support::fixture("hap_64x48.mov").string();
    ASSERT_TRUE(start(1, clip));
    ASSERT_TRUE(start(2, clip));
    // Returns only after the players have ended, so the removals can be counted right away. The
    // tear-down calls it again, by then with no players left.
    state->stop_all();
    EXPECT_EQ(journal.count("view1 view removed"), 1u);
    EXPECT_EQ(journal.count("view2 view removed"), 1u);
    EXPECT_EQ(state->find(1), nullptr);
    EXPECT_EQ(state->find(2), nullptr);
}

// Holds a step of a start until the test lets it go (at most 20 s).
struct Gate {
    // Guards both flags. They are never reset, so a gate serves one hold: a step arriving after
    // `let_go` passes straight through.
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;

    // Called by the held step.
    void pass() {
        std::unique_lock lock(mutex);
        reached = true;
        cv.notify_all();
        // The flag is checked under the mutex before waiting, so an earlier release is not missed.
        // When the time runs out the step simply goes on, so a failed test still ends.
        cv.wait_for(lock, 20s, [&] { return open; });
    }
    bool wait_reached() {
        std::unique_lock lock(mutex);
        // False when the step has not arrived within 20 s.
        return cv.wait_for(lock, 20s, [&] { return reached; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// How many threads of this process bear `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    std::error_code error;
    // With the error code an unreadable directory gives an empty listing, and so a count of 0,
    // instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread can end between the listing and this read; its file then yields no line and is
        // not counted.
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// A start whose page ends while one of its steps is held: the file's description (the session
// opened while probing) or the view.
struct EndedPageFixture : CommandsFixture {
    enum class Step { None, Description, View };
    // Atomic because the test sets it while the steps read it on the threads that run them.
    std::atomic<Step> held{Step::None};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    void SetUp() override {
        open_early = [this, open = engine.early_opener(strandel::PixelFormat::Rgba)](const std::string& path) {
            // Holds the start before the file is opened, when neither a session nor a description
            // exists yet.
            if (held.load() == Step::Description) gate->pass();
            return open(path);
        };
        before_view = [this] {
            if (held.load() == Step::View) gate->pass();
        };
        CommandsFixture::SetUp();
    }
};

// The page ends while a start is held in one of two steps. Held at the description, the start must
// make no view; held at the view, it makes one and has to remove it again. Either way the start is
// rejected, and neither a player, its thread, the render ownership nor an event for the next page
// remains.
TEST_F(EndedPageFixture, AStartFinishingAfterItsPageEndedLeavesNoPlayerAndTellsTheNextPageNothing) {
    const auto clip = test_support::fixture("hap_64x48.mov").string();
    struct Case {
        Step step;
        std::uint64_t tab;  // one digit: the OS keeps 15 bytes of a thread's name
        int views;          // made by the start
    } cases[] = {{Step::Description, 7, 0}, {Step::View, 8, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tab " << c.tab);
        RENDER_OWNER.store(kNoRenderOwner);
        // Each case needs a fresh gate, because the flags of the last one stay set.
        gate = std::make_shared<Gate>();
        held = c.step;
        // The counter runs on through the cases, so only the difference belongs to this start.
        const int views_before = views.load();
        Answer answer = reject_text("not answered");
        std::thread starting([&] { answer = start(c.tab, clip); });
        // Does not abort the test: leaving here would destroy the joinable thread `starting`,
        // which ends the process.
        EXPECT_TRUE(gate->wait_reached());
        // The page's end as the application runs it, while the start is held.
        app.end_page();
        // The current page is already the new one here, so the players of the page that just ended
        // count as older.
        state->end_pages_before(app.current_page());
        gate->let_go();
        starting.join();

        EXPECT_FALSE(answer);
        EXPECT_FALSE(state->contains(c.tab));
        // For tab 7 the name is "native-player-7", exactly 15 bytes, so it survives the cut and
        // cannot be confused with another tab's.
        EXPECT_EQ(threads_named(os_thread_name(player_thread_name(c.tab))), 0u) << "the player thread has ended";
        EXPECT_EQ(views.load() - views_before, c.views);
        if (c.views > 0) {
            // The newest view has the highest number, so the counter gives the name of the one
            // this start made.
            EXPECT_EQ(journal.count("view" + std::to_string(views.load()) + " view removed"), 1u);
        }
        EXPECT_NE(RENDER_OWNER.load(), c.tab) << "the next page's tabs still draw";
        // An event without a tab id reads as tab 0, which is neither of the tested tabs.
        for (const auto& [event, payload] : app.events_to(app.current_page()))
            EXPECT_NE(payload.value("tabId", std::uint64_t{0}), c.tab) << event << " reached the next page";
    }

    // The page now current starts players as before, and their events reach it.
    held = Step::None;
    ASSERT_TRUE(start(9, clip));
    EXPECT_NE(state->find(9), nullptr);
    // The status event may come after the start has answered, so it is polled for up to 20 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto told = [&] {
        for (const auto& [event, payload] : app.events_to(app.current_page()))
            if (event == kStatusEvent && payload.value("tabId", std::uint64_t{0}) == 9) return true;
        return false;
    };
    while (!told() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(told());
}

// "native-player-" takes 14 bytes, which leaves room for one digit: tab 10 is cut to
// "native-player-1", the same name tab 1 would get.
TEST(PlayerThreadName, TheOsGetsAtMostFifteenBytes) {
    EXPECT_EQ(player_thread_name(10), "native-player-10");
    EXPECT_EQ(os_thread_name(player_thread_name(10)), "native-player-1");
    EXPECT_EQ(os_thread_name(player_thread_name(3)), "native-player-3");
}

// Destroying a joinable `std::thread` ends the process, so the session must not simply destroy its
// thread when it is dropped without a stop. The thread here is still running at the closing brace
// and ends only when asked through the shared controls.
TEST(PlayerSessionDrop, ADroppedPlayerRunsOnInsteadOfEndingTheProcess) {
    auto controls = std::make_shared<SharedControls>(false);
    std::atomic<bool> ended{false};
    {
        PlayerSession player(controls, std::thread([&] {
            while (!controls->stop_requested.load()) std::this_thread::sleep_for(1ms);
            ended = true;
        }));
    }
    // The session is gone by now, but the controls are shared, so the thread can still be told to
    // stop.
    controls->stop_requested = true;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace kelvoro
