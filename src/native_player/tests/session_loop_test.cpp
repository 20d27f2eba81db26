/*
 * Runs the playback loop on a real thread against a fake engine, surface and app, and checks it by
 * what it leaves in one shared journal. A test sets the controls and the render owner, starts the
 * loop, waits for a journal entry or a status event, and then feeds frames or engine statuses
 * through the engine's tap. Exact counts are mostly read after the loop has been stopped and
 * joined, when the journal can no longer grow. Waiting for an entry before the next step matters,
 * because the loop looks at the controls once per turn and two quick changes could merge into one.
 */
#include "native_player/session_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/testing/fake_app.h"
#include "fakes.h"
#include "support/fixtures.h"

namespace kelvoro {
namespace {

using namespace std::chrono_literals;
using testing::Journal;

// Records every event with its arrival time, and notes it in the journal.
class TimedApp : public kelvoro::testing::FakeApp {
public:
    explicit TimedApp(Journal& journal) : journal_(journal) {}
    // The event is stored before its name goes into the journal, so a test woken by the journal
    // entry already finds the payload through named(). The journal is called after the lock is
    // released, so the two are not nested.
    void emit_to_page(std::uint64_t, std::string_view event, const nlohmann::ordered_json& payload) override {
        {
            std::lock_guard lock(mutex_);
            timed_.push_back({std::chrono::steady_clock::now(), std::string(event), payload});
        }
        journal_.add(std::string(event));
    }
    struct Event {
        std::chrono::steady_clock::time_point at;
        std::string name;
        // Held as plain json although it arrives as ordered_json: comparing with an expected
        // object then does not depend on the order of the keys.
        nlohmann::json payload;
    };
    // Returns copies, so callers can walk the events without the lock while the loop thread goes
    // on adding more.
    std::vector<Event> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : timed_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits until a status event (from the `from`-th on) satisfies `pred`.
    bool wait_status(const std::function<bool(const nlohmann::json&)>& pred, std::size_t from = 0,
                     std::chrono::seconds limit = 20s) {
        // The scan starts again at `from` on each pass, so an event that came before the call also
        // counts; pass the number of events seen so far to accept only newer ones. No lock is held
        // while `pred` runs, which lets a predicate call named() itself. It is not called at all
        // until an event exists at index `from`.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto all = named("native-player-status");
            for (std::size_t i = from; i < all.size(); ++i)
                if (pred(all[i].payload)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    Journal& journal_;
    mutable std::mutex mutex_;
    std::vector<Event> timed_;
};

constexpr std::uint64_t kTab = 41;

// The order of the members matters: the journal comes first because the others keep references to
// it, and the thread comes last. The loop uses the services and fakes from its own thread, so it
// has to be joined before the fixture goes away.
struct LoopFixture : ::testing::Test {
    Journal journal;
    TimedApp app{journal};
    testing::FakeEngine engine{journal, std::make_shared<testing::EngineTap>(), {}};
    std::shared_ptr<SharedControls> controls = std::make_shared<SharedControls>(false);
    std::shared_ptr<testing::FakeSurface> surface = std::make_shared<testing::FakeSurface>("v", journal);
    // The sleeper writes down the requested time and then really sleeps, so the journal shows
    // which delay the loop chose, for example "sleep 8" after a failed acquire.
    LoopServices services{engine.opener(), [this](std::chrono::milliseconds d) {
                              journal.add("sleep " + std::to_string(d.count()));
                              std::this_thread::sleep_for(d);
                          },
                          {}};
    std::thread thread;

    void SetUp() override { RENDER_OWNER.store(kTab); }
    // Also runs when an ASSERT leaves the test early, so a running thread is joined; destroying a
    // joinable std::thread would end the whole test program.
    void TearDown() override { stop(); }

    // Copies the fixture's surface pointer, so it has to be called before start() gives that
    // pointer up. The defaults describe an 8x6 clip of two seconds.
    LoopArgs args(std::string pix_fmt = "rgba", double duration = 2.0, bool has_alpha = false) {
        return LoopArgs{&app, kTab, "/media/clip.mov", 8, 6, has_alpha, std::move(pix_fmt), "hap", duration,
                        controls, surface, nullptr};
    }
    // A test that needs the fake surface later takes the raw pointer before this call and uses it
    // only while the loop is running.
    void start(LoopArgs a) {
        surface.reset();  // the loop holds the only reference, as in the application
        thread = std::thread([this, a = std::move(a)]() mutable { run_session_loop(std::move(a), services); });
    }
    // Can be called more than once: the second call finds the thread no longer joinable. Tests
    // call it before their final counts, and TearDown calls it again.
    void stop() {
        controls->stop_requested = true;
        if (thread.joinable()) thread.join();
    }
    // The result starts with the first occurrence of the marker itself, and is empty when the
    // marker never came.
    std::vector<std::string> entries_after(const std::string& marker) {
        auto all = journal.entries();
        auto it = std::find(all.begin(), all.end(), marker);
        return it == all.end() ? std::vector<std::string>{} : std::vector<std::string>(it, all.end());
    }
};

// The whole name has to match, case included. "yuv420p10le" starts with "yuv420p" but has deeper
// samples and goes to Rgba, as do "YUV420P" and an empty name.
TEST(PixelFormatChoice, OnlyExactFourTwoZeroNamesOpenAsNv12) {
    struct Case {
        const char* pix_fmt;
        strandel::PixelFormat expected;
    } cases[] = {{"nv12", strandel::PixelFormat::Nv12},   {"yuv420p", strandel::PixelFormat::Nv12},
                 {"yuvj420p", strandel::PixelFormat::Nv12}, {"YUV420P", strandel::PixelFormat::Rgba},
                 {"yuv420p10le", strandel::PixelFormat::Rgba}, {"rgb0", strandel::PixelFormat::Rgba},
                 {"yuva444p12le", strandel::PixelFormat::Rgba},
                 {"", strandel::PixelFormat::Rgba}};
    for (const auto& c : cases) EXPECT_EQ(choose_pixel_format(c.pix_fmt), c.expected) << c.pix_fmt;
}

TEST_F(LoopFixture, FailedAcquisitionsKeepTheFrameAndRetryAfterEightMilliseconds) {
    auto* view = surface.get();
    start(args());
    ASSERT_TRUE(journal.wait_for("v render"));  // the black picture before any frame
    // Set only after the black picture has been drawn, so the two failures are not used up on that
    // one and fall on the frame delivered next.
    view->failing_acquires = 2;
    engine.tap->deliver_frame(8, 6, 0.0);
    ASSERT_TRUE(journal.wait_for("v render video"));
    stop();

    auto after = entries_after("v upload 8x6");
    // One upload serves three attempts: two fail, each followed by a sleep of 8 ms, and the third
    // draws. A second upload in this list would mean the frame was not kept.
    std::vector<std::string> expected = {"v upload 8x6",   "v acquire failed", "sleep 8", "v acquire failed",
                                         "sleep 8",        "v render video",   "native-player-first-frame"};
    // A status event may fall between any two steps; leave those out.
    std::vector<std::string> head;
    // The loop goes on after the first frame, so only as many entries are taken as there are
    // expected ones.
    for (const auto& e : after)
        if (e != "native-player-status" && head.size() < expected.size()) head.push_back(e);
    EXPECT_EQ(head, expected);
    EXPECT_EQ(journal.count("native-player-first-frame"), 1u);
}

TEST_F(LoopFixture, PlayingToTheEndClearsPlayingAndTheNextPlaySeeksToZero) {
    // Watches the control itself rather than a status event, since the loop is what clears it. The
    // last load decides the answer, also after the 20 s have run out.
    auto wait_playing = [&](bool value) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (controls->playing.load() != value && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return controls->playing.load() == value;
    };
    start(args("rgba", 2.0));
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    // The last argument marks the end; position and duration being equal is not enough, as the
    // test of a pause at the duration shows.
    engine.tap->deliver_status(2.0, 2.0, false, true);
    ASSERT_TRUE(app.wait_status([](const auto& s) { return s["playing"] == false && s["currentTime"] == 2.0; }));
    EXPECT_FALSE(controls->playing.load());

    controls->playing = true;
    ASSERT_TRUE(journal.wait_for("clip.mov play", 2));
    // The first play came before this seek, so a play found in the tail can only be the restarted
    // one.
    auto after = entries_after("clip.mov seek 0.000000");
    EXPECT_NE(std::find(after.begin(), after.end(), "clip.mov play"), after.end()) << "the restart seek comes first";

    // An end status the engine sent before it took the restart seek does not end the media again.
    engine.tap->deliver_status(2.0, 2.0, false, true);
    ASSERT_TRUE(app.wait_status([](const auto& s) { return s["currentTime"] == 2.0 && s["playing"] == true; }));
    EXPECT_TRUE(controls->playing.load());
    // The stale end was passed over once only: this one ends the media again.
    engine.tap->deliver_status(2.0, 2.0, false, true);
    ASSERT_TRUE(wait_playing(false));

    // A seek after the end clears it: the next play does not go back to 0 again.
    controls->request_seek(1.0);
    // The seek has to be taken before play is set, or the loop could still see the media as ended
    // when play arrives.
    ASSERT_TRUE(journal.wait_for("clip.mov seek 1.000000"));
    controls->playing = true;
    ASSERT_TRUE(journal.wait_for("clip.mov play", 3));
    stop();
    // Three plays but one seek to 0: the one after the first end. The seek to 1.0 removed the need
    // for another.
    EXPECT_EQ(journal.count("clip.mov seek 0.000000"), 1u);
}

// A slow decoder lets the clock pass the end with frames still to show: the engine, paused there,
// holds its position at the duration without having ended. The next play goes on from there.
TEST_F(LoopFixture, APauseAtTheDurationBeforeTheEngineEndedIsNoEnd) {
    start(args("rgba", 2.0));
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    controls->playing = false;
    // Waits until the loop has passed the pause on, so the status below describes an engine that
    // is already paused.
    ASSERT_TRUE(journal.wait_for("clip.mov pause"));
    engine.tap->deliver_status(2.0, 2.0, false);
    ASSERT_TRUE(app.wait_status([](const auto& s) { return s["currentTime"] == 2.0; }));

    controls->playing = true;
    ASSERT_TRUE(journal.wait_for("clip.mov play", 2));
    stop();
    EXPECT_EQ(journal.count("clip.mov seek 0.000000"), 0u) << "no restart";
    EXPECT_TRUE(controls->playing.load());
}

// With a duration of 0 each position from 0 up is at or past the end, so comparing positions alone
// would stop the clip at once. Both 0.5 and 0.0 are tried for that reason.
TEST_F(LoopFixture, AFileWithoutDurationNeverEnds) {
    start(args("rgba", 0.0));
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    engine.tap->deliver_status(0.5, 0.0, true);
    ASSERT_TRUE(app.wait_status([](const auto& s) { return s["currentTime"] == 0.5; }));
    // Statuses from before the first delivery may also carry a currentTime of 0.0; counting from
    // here keeps them from satisfying the second wait.
    auto seen = app.named("native-player-status").size();
    engine.tap->deliver_status(0.0, 0.0, false);
    ASSERT_TRUE(app.wait_status([](const auto& s) { return s["currentTime"] == 0.0; }, seen));
    // The engine has just said it is not playing, yet the page is still told true: without an end,
    // the user's play setting stands.
    EXPECT_EQ(app.named("native-player-status").back().payload["playing"], true);
    stop();
    EXPECT_TRUE(controls->playing.load());
}

TEST_F(LoopFixture, StatusComesOnTheFirstTurnThenAtLeastEveryHundredMillisecondsWhileHiddenAndPaused) {
    // Both are set before the thread starts, so even the first turn sees a hidden, paused player.
    controls->hidden = true;
    controls->playing = false;
    start(args());
    ASSERT_TRUE(app.wait_status([&](const auto&) { return app.named("native-player-status").size() >= 4; }));
    stop();

    auto all = journal.entries();
    auto first_status = std::find(all.begin(), all.end(), "native-player-status");
    ASSERT_NE(first_status, all.end());
    // A sleep closes a turn, so more than one before the first status would mean that it came on a
    // later turn.
    EXPECT_LE(std::count(all.begin(), first_status, std::string("sleep 16")), 1) << "sent on the first turn";
    auto statuses = app.named("native-player-status");
    // The loop spaces its decisions 100 ms apart; the recorded times also carry the scheduling
    // delay between a decision and its emit, so allow for that. A loop that sent a status on
    // every turn (16 ms apart while idle) would still fail.
    for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_GE(statuses[i].at - statuses[i - 1].at, 60ms);
    EXPECT_EQ(statuses[0].payload,
              (nlohmann::json{{"tabId", kTab}, {"playing", false}, {"currentTime", 0.0}, {"duration", 2.0},
                              {"hasAlpha", false}}));
    // Hidden: no draw at all, so no first frame; the idle sleep is the long one.
    EXPECT_EQ(journal.count("v render"), 0u);
    EXPECT_EQ(journal.count("v clear"), 0u);
    EXPECT_EQ(journal.count("native-player-first-frame"), 0u);
    EXPECT_EQ(journal.count("sleep 2"), 0u);
}

TEST_F(LoopFixture, APlayerThatIsNotTheRenderOwnerUploadsButNeverDraws) {
    // Another tab owns the drawing. The frame must still be uploaded, while the journal shows
    // neither a black picture nor a video picture.
    RENDER_OWNER.store(kTab + 1);
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    engine.tap->deliver_frame(8, 6, 0.0);
    ASSERT_TRUE(journal.wait_for("v upload 8x6"));
    // The second status comes about 100 ms after the first, which leaves the loop several turns in
    // which a wrong draw would show.
    ASSERT_TRUE(app.wait_status([&](const auto&) { return app.named("native-player-status").size() >= 2; }));
    stop();
    EXPECT_EQ(journal.count("v render"), 0u);
    EXPECT_EQ(journal.count("native-player-first-frame"), 0u);
}

// The engine starts the sound with the picture, so it must learn which frame each painted
// picture shows, and only while the player draws.
TEST_F(LoopFixture, WhileItDrawsThePlayerTellsTheEngineWhichFramesReachedTheScreen) {
    auto* view = surface.get();
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov pictures reported"));
    // Reporting has to be on before play, or the engine could miss the first picture it waits for
    // to start the sound.
    EXPECT_LT(journal.index_of("clip.mov pictures reported"), journal.index_of("clip.mov play"));
    engine.tap->deliver_frame(8, 6, 0.25);
    ASSERT_TRUE(journal.wait_for("v render video"));
    EXPECT_EQ(view->drawn->all(), std::vector<double>{0.25});  // the black picture before showed none
    // Plays the part of the screen: the loop picks up the painted time and passes it to the
    // engine.
    view->paint(0.25);
    ASSERT_TRUE(journal.wait_for("clip.mov picture shown 0.250000"));

    // Reporting follows drawing, so it stops when the player is hidden, resumes when it is shown,
    // and stops again when another tab takes over the drawing.
    controls->hidden = true;
    ASSERT_TRUE(journal.wait_for("clip.mov pictures not reported"));
    controls->hidden = false;
    ASSERT_TRUE(journal.wait_for("clip.mov pictures reported", 2));
    RENDER_OWNER.store(kTab + 1);
    ASSERT_TRUE(journal.wait_for("clip.mov pictures not reported", 2));
    stop();
    EXPECT_EQ(journal.count("clip.mov picture shown 0.250000"), 1u);
}

TEST_F(LoopFixture, TheEngineFrameBuffersAreTakenWithoutACopyAndGoBackWithALaterFrame) {
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    auto first = testing::EngineTap::rgba_frame(8, 6, 0.0);
    // Moving a vector hands over its memory block, so the address taken here can later prove that
    // the pixels were not copied.
    const std::uint8_t* first_pixels = first.pixels.rgba()->data.data();
    engine.tap->deliver(first);
    // Drawn: the loop is done with the frame's buffer by then.
    ASSERT_TRUE(journal.wait_for("v render video"));
    // Nothing to give back yet: the engine is left with no buffer.
    ASSERT_NE(first.pixels.rgba(), nullptr);
    EXPECT_TRUE(first.pixels.rgba()->data.empty());

    auto second = testing::EngineTap::rgba_frame(8, 6, 0.04);
    const std::uint8_t* second_pixels = second.pixels.rgba()->data.data();
    engine.tap->deliver(second);
    ASSERT_TRUE(journal.wait_for("v upload 8x6", 2));
    // The first frame's own buffer comes back, once the loop has uploaded it.
    ASSERT_NE(second.pixels.rgba(), nullptr);
    // The buffers trade places: the first delivery leaves the engine with an empty one, and the
    // second hands the loop its own block and returns the first block.
    EXPECT_EQ(second.pixels.rgba()->data.data(), first_pixels);
    EXPECT_NE(second.pixels.rgba()->data.data(), second_pixels);
    stop();
}

TEST_F(LoopFixture, EachFrameReachesTheRendererWithItsShape) {
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    auto turned = testing::EngineTap::rgba_frame(8, 6, 0.0);
    // The fields are the two numbers of the aspect, then transpose, mirror-x and mirror-y, so this
    // one reads "4:3 transpose mirror-y" and the next, {2, 1, false, true, false}, reads "2:1
    // mirror-x".
    turned.shape = {4, 3, true, false, true};
    engine.tap->deliver(turned);
    ASSERT_TRUE(journal.wait_for("v shape 4:3 transpose mirror-y"));
    auto mirrored = testing::EngineTap::rgba_frame(8, 6, 0.04);
    mirrored.shape = {2, 1, false, true, false};
    engine.tap->deliver(mirrored);
    ASSERT_TRUE(journal.wait_for("v shape 2:1 mirror-x"));
    stop();
}

TEST_F(LoopFixture, AFrameOfAnotherSizeRebuildsTheRendererAndZeroSizesCountAsOne) {
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    engine.tap->deliver_frame(16, 12, 0.0);
    ASSERT_TRUE(journal.wait_for("v upload 16x12"));
    engine.tap->deliver_frame(0, 0, 0.04);
    ASSERT_TRUE(journal.wait_for("v upload 0x0"));
    stop();
    // The 8x6 renderer comes from the start arguments, before any frame. The 0x0 frame keeps its
    // size in the upload entry, while its renderer is built as 1x1.
    EXPECT_EQ(journal.count("v renderer rgba 8x6"), 1u);
    EXPECT_EQ(journal.count("v renderer rgba 16x12"), 1u);
    EXPECT_EQ(journal.count("v renderer rgba 1x1"), 1u);
}

TEST_F(LoopFixture, ControlsReachTheEngineOnlyWhenTheyChange) {
    // Stored before the start, so 0.5 is the volume the engine is given when it opens.
    controls->store_volume(0.5f);
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    // Two seeks before one turn would carry out only the last; one is enough to see the clamp.
    controls->request_seek(-5.0);
    ASSERT_TRUE(journal.wait_for("clip.mov seek 0.000000"));
    controls->volume = SharedControls::bits_of(0.5f + 1.0f / (1 << 25));  // below 2^-23 away
    controls->muted = true;
    ASSERT_TRUE(journal.wait_for("clip.mov muted"));
    controls->store_volume(0.75f);
    ASSERT_TRUE(journal.wait_for("clip.mov volume 0.750000"));
    stop();
    EXPECT_EQ(journal.count("clip.mov volume 0.500000"), 1u) << "the start-up volume only";
}

TEST_F(LoopFixture, APausedHiddenPlayerReleasesTheDecoderOnceEachTimeItIsPutAway) {
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    controls->hidden = true;  // hidden while playing: the decoder is still needed
    // Something that must not happen cannot be waited for, so the loop simply gets time for
    // several turns before the count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(journal.count("clip.mov release decoder"), 0u);
    controls->playing = false;
    ASSERT_TRUE(journal.wait_for("clip.mov release decoder"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(journal.count("clip.mov release decoder"), 1u) << "once while it stays put away";

    // Shown and played again (the engine reopens by itself), then put away again.
    controls->hidden = false;
    controls->playing = true;
    // Waiting for this play makes sure the loop has seen the player in use; if the flags went back
    // within one turn, it might not notice a second putting away.
    ASSERT_TRUE(journal.wait_for("clip.mov play", 2));
    controls->playing = false;
    controls->hidden = true;
    ASSERT_TRUE(journal.wait_for("clip.mov release decoder", 2));
    // A seek while put away opens nothing in the engine: there is nothing to release again.
    controls->request_seek(1.0);
    ASSERT_TRUE(journal.wait_for("clip.mov seek 1.000000"));
    // Three more idle sleeps mean that whole turns have passed since the seek, enough for an extra
    // release to appear.
    const auto idle_turns = journal.count("sleep 16");
    ASSERT_TRUE(journal.wait_for("sleep 16", idle_turns + 3));
    EXPECT_EQ(journal.count("clip.mov release decoder"), 2u);
}

TEST_F(LoopFixture, AYuvFileWhoseNv12OpenFailsFallsBackToRgba) {
    engine.refuse = {strandel::PixelFormat::Nv12};
    ::testing::internal::CaptureStderr();
    start(args("yuv420p"));
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    // The thread is joined before the captured text is read, so its messages are complete.
    stop();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("native player: Nv12 unavailable (failed to open input: refused); falling back to Rgba\n"),
              std::string::npos)
        << err;
    auto all = journal.entries();
    EXPECT_EQ(journal.count("clip.mov open Nv12"), 1u);
    // Each format is tried once, and the renderer is built for the format that opened, not for the
    // one first chosen.
    EXPECT_EQ(journal.count("clip.mov open Rgba"), 1u);
    EXPECT_EQ(journal.count("v renderer rgba 8x6"), 1u);
}

TEST_F(LoopFixture, AFileThatOpensInNeitherFormatEndsTheThreadQuietly) {
    engine.refuse = {strandel::PixelFormat::Nv12, strandel::PixelFormat::Rgba};
    // A rectangle is left waiting for the tab, to show that a failed start also clears it.
    update_rect_slot(kTab, {1, 2, 3, 4});
    ::testing::internal::CaptureStderr();
    start(args("nv12"));
    // Joined without asking for a stop, so this returns only because the loop gave up by itself.
    thread.join();  // ends by itself
    std::string err = ::testing::internal::GetCapturedStderr();
    auto pos = err.find("native player load: failed to open input: refused\n");
    EXPECT_NE(pos, std::string::npos) << err;
    // Looks for a second message after the first: two refused formats still give one load error.
    EXPECT_EQ(err.find("native player load:", pos + 1), std::string::npos);
    EXPECT_FALSE(take_rect_slot(kTab).has_value());
    EXPECT_EQ(journal.count("v view removed"), 1u);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(LoopFixture, MediaLargerThanTheRendererDrawsIsRefusedWithOneLineAndNoEvent) {
    update_rect_slot(kTab, {1, 2, 3, 4});
    ::testing::internal::CaptureStderr();
    auto a = args();
    // One side over 8192 is enough for the refusal, however small the other is.
    a.width = 9000;
    a.height = 16;
    start(std::move(a));
    thread.join();  // ends by itself
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "native player load: the video is 9000x16 pixels, larger than the 8192x8192 this player can draw\n");
    EXPECT_EQ(journal.count("clip.mov open Rgba"), 0u) << "the engine never opens the file";
    EXPECT_FALSE(take_rect_slot(kTab).has_value());
    EXPECT_EQ(journal.count("v view removed"), 1u);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(LoopFixture, AFrameLargerThanTheRendererDrawsIsDroppedBeforeItIsCopied) {
    start(args());
    ASSERT_TRUE(journal.wait_for("clip.mov play"));
    // One pixel over the limit of 8192 in width, with a tiny height, so the side decides and not
    // the amount of data.
    engine.tap->deliver_frame(8193, 2, 0.0);
    const auto idle_turns = journal.count("sleep 2");
    ASSERT_TRUE(journal.wait_for("sleep 2", idle_turns + 3));  // turns that found no frame
    // A normal frame afterwards shows that the loop dropped the large one and went on playing.
    engine.tap->deliver_frame(8, 6, 0.04);
    ASSERT_TRUE(journal.wait_for("v upload 8x6"));
    stop();
    EXPECT_EQ(journal.count("v renderer rgba 8193x2"), 0u);
    EXPECT_EQ(journal.count("v upload 8193x2"), 0u);
}

TEST_F(LoopFixture, StopBeforeTheFirstTurnSkipsTheLoopAndCleansUpInOrder) {
    // Requested before the thread exists, so the loop body is skipped while opening and cleaning
    // up still happen.
    controls->stop_requested = true;
    update_rect_slot(kTab, {1, 2, 3, 4});
    start(args());
    thread.join();
    auto all = journal.entries();
    auto released = std::find(all.begin(), all.end(), "clip.mov engine released");
    auto removed = std::find(all.begin(), all.end(), "v view removed");
    ASSERT_NE(released, all.end());
    EXPECT_LT(released, removed) << "the engine goes before the view";
    EXPECT_FALSE(take_rect_slot(kTab).has_value());
    EXPECT_TRUE(app.named("native-player-status").empty());
}

TEST_F(LoopFixture, ThePendingRectangleIsAppliedOnceAndTheProbeFileGetsTimingLines) {
    test_support::TempDir dir;
    auto probe = dir / "probe.txt";
    ::setenv("KELVORO_AV_PROBE", probe.c_str(), 1);
    update_rect_slot(kTab, {10, 20, 640, 360});
    start(args());
    ASSERT_TRUE(journal.wait_for("v rect 640x360"));
    // Thirteen statuses are twelve gaps of about 100 ms, so the loop has run for roughly 1.2 s
    // before the probe file is read.
    ASSERT_TRUE(app.wait_status([&](const auto&) { return app.named("native-player-status").size() >= 13; }));
    // The environment is changed back only after the join, since changing it while another thread
    // may read it is not allowed.
    stop();
    ::unsetenv("KELVORO_AV_PROBE");
    EXPECT_EQ(journal.count("v rect 640x360"), 1u);
    std::ifstream in(probe);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // rfind with position 0 can only match at the very start, so this checks the prefix of the
    // line.
    EXPECT_EQ(line.rfind("wall=", 0), 0u) << line;
    // No frame was delivered, so both times are nan and the uploads are 0. The number after
    // presents= is left open.
    EXPECT_NE(line.find(" pts=    nan pts-clock=   +nan behind=  0 uploads=    0 presents="), std::string::npos) << line;
}

}  // namespace
}  // namespace kelvoro
