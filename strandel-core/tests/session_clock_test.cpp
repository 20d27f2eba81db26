// The session clocks on fake time.
#include "session_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "doubles/fake_time_source.h"

namespace strandel {
namespace {

// Fake time and the audio frame counter move separately, so a test can let one run while the other
// stands still.
class ClockTest : public testing::Test {
protected:
    std::shared_ptr<FakeTimeSource> time = std::make_shared<FakeTimeSource>();
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<AudioClock> audio = std::make_shared<AudioClock>(48000);

    void wait(double seconds) { time->advance_seconds(seconds); }
    void play_audio(double seconds) { audio->add_frames(static_cast<std::uint64_t>(seconds * 48000)); }
};

TEST_F(ClockTest, WallClockAccumulatesOnlyWhileRunning) {
    WallClock clock(time);
    clock.start();
    wait(1.0);
    // Had this started the measurement afresh, the second already waited would be lost and 0.0
    // read below.
    clock.start();  // a second start changes nothing
    clock.pause();
    wait(1.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 1.0);
    clock.seek_to(5.0);
    wait(2.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 5.0);
    clock.start();
    wait(0.25);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 5.25);
    clock.seek_to(2.0);  // keeps running from the target
    wait(0.5);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 2.5);
}

// The output never reports that it started, so only the grace period, which ends between 0.29 and
// 0.31 s, lets the clock go. The query that finds it over starts the run, so the wait itself is
// never counted.
TEST_F(ClockTest, TimelineClockWaitsForStartedOrGracePeriod) {
    TimelineClock clock(started, time);
    clock.start();
    wait(0.29);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 0.0);
    wait(0.02);  // 0.31 s after the request: starts now, from base
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 0.0);
    wait(1.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 1.0);
}

// The run begins at the query, not when the flag is set: the 0.05 s between them is left out.
TEST_F(ClockTest, TimelineClockStartsAtFirstQueryAfterOutputStarted) {
    TimelineClock clock(started, time);
    clock.start();
    wait(0.1);
    started->store(true);
    wait(0.05);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 0.0);  // starts running at this query
    wait(0.5);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 0.5);
}

TEST_F(ClockTest, TimelineSeekWhileRunningHoldsPositionUntilRestart) {
    TimelineClock clock(started, time);
    started->store(true);
    clock.start();
    // Called for its effect: this first query starts the run. Without it the 2 s below would not
    // count.
    clock.elapsed_seconds();
    wait(2.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 2.0);

    started->store(false);  // the seek clears the output's started flag
    clock.seek_to(10.0);
    wait(0.2);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 10.0);
    // 0.29 s since the seek in all, still inside the grace period, so only the flag set next can
    // end the hold.
    wait(0.09);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 10.0);
    started->store(true);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 10.0);
    wait(0.5);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 10.5);
}

TEST_F(ClockTest, TimelineSeekWhilePausedStaysPaused) {
    TimelineClock clock(started, time);
    started->store(true);
    clock.seek_to(4.0);
    wait(1.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 4.0);
}

TEST_F(ClockTest, TimelinePauseThenStartRunsAgainAtFirstQuery) {
    TimelineClock clock(started, time);
    started->store(true);
    clock.start();
    clock.elapsed_seconds();
    wait(1.0);
    clock.pause();
    wait(3.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 1.0);
    // Starting again needs a first query again, which reads the held 1.0. The 3 s paused are not
    // made up.
    clock.start();
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 1.0);
    wait(0.5);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 1.5);
}

TEST_F(ClockTest, EveryClockClampsNegativeAndNanSeeksToZero) {
    for (double target : {-3.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        for (auto kind : {SessionClock::Kind::Wall, SessionClock::Kind::Timeline, SessionClock::Kind::AudioMaster}) {
            std::optional<AudioClockSources> sound;
            // A wall clock is chosen only when there is no sound, so sound is left out for that
            // kind.
            if (kind != SessionClock::Kind::Wall) sound = AudioClockSources{started, audio};
            auto clock = choose_session_clock(sound, kind == SessionClock::Kind::Timeline, time);
            ASSERT_EQ(clock->kind(), kind);
            // Moves away from 0 first, so a clock that merely ignored the bad target would read 7
            // and fail.
            clock->seek_to(7.0);
            clock->seek_to(target);
            EXPECT_EQ(clock->elapsed_seconds(), 0.0) << "target " << target << " kind " << int(kind);
        }
    }
}

// Without sound the flag makes no difference; with sound it picks the timeline clock over the
// audio master.
TEST_F(ClockTest, ClockChoiceTable) {
    const AudioClockSources sound{started, audio};
    EXPECT_EQ(choose_session_clock(std::nullopt, false, time)->kind(), SessionClock::Kind::Wall);
    EXPECT_EQ(choose_session_clock(std::nullopt, true, time)->kind(), SessionClock::Kind::Wall);
    EXPECT_EQ(choose_session_clock(sound, true, time)->kind(), SessionClock::Kind::Timeline);
    EXPECT_EQ(choose_session_clock(sound, false, time)->kind(), SessionClock::Kind::AudioMaster);
}

TEST_F(ClockTest, AudioClockFrameArithmetic) {
    // 1.5 s * 48000 = 72000 frames; the 480 added below are 0.01 s.
    audio->seek_to(1.5);
    EXPECT_EQ(audio->frames(), 72000u);
    EXPECT_DOUBLE_EQ(audio->position(), 1.5);
    audio->add_frames(480);
    EXPECT_DOUBLE_EQ(audio->position(), 1.51);
    AudioClock odd(44100);
    odd.seek_to(0.5 / 44100 * 3);  // 1.5 frames rounds half away from zero
    EXPECT_EQ(odd.frames(), 2u);
    // Far more frames than 64 bits hold: the count stops at the largest value, since converting
    // such a double directly would be undefined.
    odd.seek_to(1e300);
    EXPECT_EQ(odd.frames(), std::numeric_limits<std::uint64_t>::max());
    odd.seek_to(-1.0);
    EXPECT_EQ(odd.frames(), 0u);
}

TEST_F(ClockTest, AudioMasterFollowsAudioAndGoesOnInWallTimeWhenItStalls) {
    AudioMasterClock clock(audio, time);
    clock.start();
    play_audio(1.0);
    wait(1.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 1.0);
    // Audio frozen for 2 s: flat for the first 0.5 s, then wall time 0.5 s behind.
    wait(0.5);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 1.0);
    wait(1.5);
    // Frozen for 2 s, less the flat 0.5 s: 1.0 + 1.5 = 2.5.
    EXPECT_NEAR(clock.elapsed_seconds(), 2.5, 1e-9);
    // The counter moves again, by less than the clock ran ahead: no step back.
    play_audio(0.2);
    // The audio is at 1.2 s, behind the 2.5 already given out, so the clock holds.
    EXPECT_NEAR(clock.elapsed_seconds(), 2.5, 1e-9);
    play_audio(2.0);
    // The audio is now at 1.0 + 0.2 + 2.0 = 3.2 s, past 2.5, and the clock follows it again.
    EXPECT_NEAR(clock.elapsed_seconds(), 3.2, 1e-9);
}

TEST_F(ClockTest, AudioMasterPauseCatchesUpAndSeekResets) {
    AudioMasterClock clock(audio, time);
    clock.start();
    play_audio(0.75);
    // Nothing queried the clock since the start, so the pause itself has to take in the 0.75 s
    // played.
    clock.pause();
    wait(5.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 0.75);  // paused: no wall-time run-on
    clock.seek_to(3.0);
    EXPECT_DOUBLE_EQ(clock.elapsed_seconds(), 3.0);
}

}  // namespace
}  // namespace strandel
