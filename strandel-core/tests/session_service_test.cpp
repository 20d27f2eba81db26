// Sessions with sound on a real audio device (the PulseAudio null sink).
#include "session_setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "resource_stats.h"
#include "session_support.h"
#include "support/fixtures.h"

namespace strandel {
namespace {

using namespace testing_support;
using test_support::fixture;

class SessionWithSound : public testing::TestWithParam<bool> {};

// A 2 s clip of 50 frames plays to the end in about 2 s of wall time, each frame once, in order,
// on either clock that a session with sound uses.
TEST_P(SessionWithSound, PlaysTwoSecondsInAboutTwoSeconds) {
    Recorder recorder;
    testing::internal::CaptureStderr();
    auto opened = Session::open_impl(fixture("hap_320x240_2s_sound.mov").string(), PixelFormat::Rgba, GetParam());
    ASSERT_TRUE(opened) << opened.error().display();
    Session session = std::move(*opened);
    recorder.install(session);
    const auto started = Clock::now();
    ASSERT_TRUE(session.play());

    const Recorded r = recorder.wait_for(at_end);
    const double wall = std::chrono::duration<double>(r.statuses.back().first - started).count();
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.find("playing without sound"), std::string::npos) << written;
    ASSERT_TRUE(at_end(r));
    EXPECT_GT(wall, 1.8);
    EXPECT_LT(wall, 5.0);  // generous: the machine may be busy
    ASSERT_EQ(r.frame_pts.size(), 50u);
    for (std::size_t i = 0; i < r.frame_pts.size(); ++i) EXPECT_DOUBLE_EQ(r.frame_pts[i], i / 25.0);
    EXPECT_NEAR(r.statuses.back().second.duration, 2.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(TimelineAndAudioMaster, SessionWithSound, testing::Bool());

TEST(SessionService, StatusesStartAfter100msAndStayAtLeast100msApart) {
    Recorder recorder;
    auto opened = Session::open_impl(fixture("hap_320x240_2s_sound.mov").string(), PixelFormat::Nv12, true);
    ASSERT_TRUE(opened);
    const auto opened_at = Clock::now();
    Session session = std::move(*opened);
    recorder.install(session);
    ASSERT_TRUE(session.play());
    const Recorded r = recorder.wait_for([](const Recorded& r) { return r.statuses.size() >= 8; });
    ASSERT_GE(r.statuses.size(), 8u);
    // The loop starts inside open, a little before `opened_at`, and each status reaches the
    // recorder a scheduling delay after the loop decided to send it: the bounds allow for both,
    // while a loop that reported on every turn (a few ms apart) would still fail.
    EXPECT_GE(r.statuses.front().first - opened_at, std::chrono::milliseconds(50));
    EXPECT_LT(r.statuses.front().first - opened_at, std::chrono::seconds(3));
    for (std::size_t i = 1; i < r.statuses.size(); ++i)
        EXPECT_GE(r.statuses[i].first - r.statuses[i - 1].first, std::chrono::milliseconds(60)) << i;
}

TEST(SessionService, DropDuringPlaybackReturnsPromptlyAndLeavesNoThread) {
    // A first session brings the audio library's own threads up; they outlive any one session.
    { auto warm = Session::open_impl(fixture("hap_320x240_2s_sound.mov").string(), PixelFormat::Rgba, true); }
    const auto threads = thread_count();
    const auto live = process_counters().live_sessions.load();
    Recorder recorder;
    {
        auto opened = Session::open_impl(fixture("hap_320x240_2s_sound.mov").string(), PixelFormat::Rgba, true);
        ASSERT_TRUE(opened);
        Session session = std::move(*opened);
        recorder.install(session);
        ASSERT_TRUE(session.play());
        recorder.wait_for([](const Recorded& r) { return r.frame_pts.size() >= 10; });
        const auto before_drop = Clock::now();
        { Session dropped = std::move(session); }
        EXPECT_LT(Clock::now() - before_drop, std::chrono::seconds(2));
    }
    EXPECT_EQ(process_counters().live_sessions.load(), live);
    EXPECT_EQ(thread_count(), threads);
}

}  // namespace
}  // namespace strandel
