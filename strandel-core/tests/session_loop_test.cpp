// The session loop's state table, driven turn by turn by a scripted frame source on fake time,
// and its pacing of the real frame source over generated clips.
#include "session_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "doubles/fake_audio_backend.h"
#include "doubles/fake_time_source.h"
#include "session_support.h"
#include "support/fixtures.h"

namespace strandel {
namespace {

// Ten frames at 0.1 s steps (0.0 .. 0.9). Seeks land on the last frame at or before the target;
// a frame index can be made to fail once instead of decoding, and the first decodes can cost fake
// time (as decodes into fresh buffers do). Released, it goes on at its next step after the last
// frame presented (or from the last seek's target), and opening again costs `reopen_cost` of
// fake time (as opening a file and its decoder does).
class ScriptedSource final : public VideoSource {
public:
    struct Log {
        std::vector<double> presented;
        std::vector<double> seeks;
        std::shared_ptr<FakeTimeSource> time;  // advanced by `decode_cost` for each of the first
        int costly_decodes = 0;                // `costly_decodes` frames decoded
        double decode_cost = 0.0;
        double reopen_cost = 0.0;
        int reopens = 0;
    };

    explicit ScriptedSource(std::shared_ptr<Log> log, std::optional<int> fail_at = std::nullopt)
        : log_(std::move(log)), fail_at_(fail_at) {}

    SourceStep next_step(bool looping) override {
        if (released_) {
            released_ = false;
            log_->reopens += 1;
            if (log_->time) log_->time->advance_seconds(log_->reopen_cost);
        }
        if (next_ == frame_count) return looping ? SourceStep(SourceLooped{}) : SourceStep(SourceEnded{});
        if (fail_at_ && next_ == *fail_at_) {
            fail_at_.reset();
            return StrandelError::decode("scripted failure");
        }
        if (log_->time && log_->costly_decodes > 0) {
            log_->time->advance_seconds(log_->decode_cost);
            --log_->costly_decodes;
        }
        VideoFrame frame;
        frame.pts = next_++ / 10.0;
        return frame;
    }
    VoidResult seek(double seconds) override {
        log_->seeks.push_back(seconds);
        next_ = std::clamp(static_cast<int>(std::floor(seconds * 10 + 1e-9)), 0, frame_count);
        resume_at_ = next_;
        return ok();
    }
    void present(VideoFrame frame) override {
        log_->presented.push_back(frame.pts);
        resume_at_ = static_cast<int>(std::lround(frame.pts * 10)) + 1;
    }
    void release() override {
        released_ = true;
        next_ = resume_at_;
    }

    static constexpr int frame_count = 10;

private:
    std::shared_ptr<Log> log_;
    std::optional<int> fail_at_;
    int next_ = 0;
    int resume_at_ = 0;
    bool released_ = false;
};

class SessionLoopTest : public testing::Test {
protected:
    static constexpr double duration = 1.0;

    std::shared_ptr<FakeTimeSource> time = std::make_shared<FakeTimeSource>();
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
    std::shared_ptr<ScriptedSource::Log> log = std::make_shared<ScriptedSource::Log>();
    std::optional<CommandSender> sender;
    std::unique_ptr<SessionLoop> loop;
    std::vector<SessionStatus> statuses;
    std::vector<StrandelError> errors;
    double media_duration = duration;  // what the loop is told

    void start(std::optional<int> fail_at = std::nullopt, std::unique_ptr<SyncedAudioPlayer> sound = nullptr) {
        start_on(std::make_unique<ScriptedSource>(log, fail_at), std::move(sound));
    }

    void start_on(std::unique_ptr<VideoSource> source, std::unique_ptr<SyncedAudioPlayer> sound = nullptr) {
        auto channel = make_command_channel();
        sender.emplace(std::move(channel.sender));
        loop = std::make_unique<SessionLoop>(SessionLoop::Inputs{std::move(source), std::move(sound), true,
                                                                 media_duration, std::move(channel.receiver), shared,
                                                                 time});
        shared->status_slot.install([this](const SessionStatus& s) { statuses.push_back(s); });
    }

    void send(Command command) { ASSERT_TRUE(sender->send(command)); }

    // Advances fake time by `seconds`, then runs one turn.
    void turn_after(double seconds) {
        time->advance_seconds(seconds);
        ASSERT_TRUE(loop->turn());
    }

    // Turns in 0.1 s steps (one status each) until `seconds` of fake time have passed.
    void play_for(double seconds) {
        for (int step = 0; step < std::lround(seconds / 0.1); ++step) turn_after(0.1);
    }

    const SessionStatus& last_status() const { return statuses.back(); }
};

TEST_F(SessionLoopTest, StatusesComeEvery100msOfLoopTime) {
    start();
    turn_after(0.05);
    EXPECT_TRUE(statuses.empty());
    turn_after(0.05);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(last_status(), (SessionStatus{0.0, duration, false}));
    turn_after(0.099);
    EXPECT_EQ(statuses.size(), 1u);
    turn_after(0.001);
    EXPECT_EQ(statuses.size(), 2u);
    EXPECT_EQ(loop->report().status_delivered, 2u);
    EXPECT_TRUE(shared->loop_observation.published.load());
}

TEST_F(SessionLoopTest, SeekWhilePausedHoldsTheTargetAndPresentsNothingUntilPlay) {
    start();
    send(command::Seek{0.5});
    turn_after(0.1);
    EXPECT_EQ(last_status(), (SessionStatus{0.5, duration, false}));
    play_for(0.5);
    EXPECT_EQ(last_status(), (SessionStatus{0.5, duration, false}));
    EXPECT_TRUE(log->presented.empty());
    EXPECT_EQ(loop->report().decoded, 0u);

    send(command::Play{});
    turn_after(0.0);
    EXPECT_EQ(log->presented, std::vector<double>{0.5});
    play_for(0.2);
    EXPECT_EQ(log->presented, (std::vector<double>{0.5, 0.6, 0.7}));
    EXPECT_TRUE(last_status().playing);
}

// Opening frames that decode slowly (as fresh buffers do) would otherwise be late from the
// first one on: the clock starts only once the queue holds them.
TEST_F(SessionLoopTest, TheOpeningFramesAreDecodedBeforeTheClockStartsAndShownOnlyAfterPlay) {
    log->time = time;
    log->costly_decodes = 3;
    log->decode_cost = 0.08;
    start();
    turn_after(0.1);
    EXPECT_EQ(loop->report().decoded, SessionLoop::max_queued_frames);
    EXPECT_TRUE(log->presented.empty());
    EXPECT_EQ(last_status(), (SessionStatus{0.0, duration, false}));

    send(command::Play{});
    turn_after(0.0);
    EXPECT_EQ(log->presented, std::vector<double>{0.0});
    play_for(0.3);
    EXPECT_EQ(log->presented, (std::vector<double>{0.0, 0.1, 0.2, 0.3}));
}

TEST_F(SessionLoopTest, PlayBeforeTheFirstTurnDecodesTheOpeningFramesBeforeTheClockStarts) {
    log->time = time;
    log->costly_decodes = 3;
    log->decode_cost = 0.08;
    start();
    send(command::Play{});
    turn_after(0.0);
    EXPECT_EQ(log->presented, std::vector<double>{0.0});
    play_for(0.1);
    // The three costly decodes (0.24 s) came before the clock started, so none of the frames is late.
    EXPECT_NEAR(last_status().current_time, 0.1, 1e-9);
    EXPECT_EQ(log->presented, (std::vector<double>{0.0, 0.1}));
}

// A decoder slower than the frames (a loaded machine) finds every frame due as it comes out:
// each turn still decodes a queue's worth at most, so statuses, commands and the sound keep
// their pace, and every frame still goes out, in order.
TEST_F(SessionLoopTest, ADecoderBehindTheClockDecodesAQueueAtMostPerTurn) {
    start();
    send(command::Play{});
    turn_after(0.0);
    log->time = time;
    log->costly_decodes = ScriptedSource::frame_count;
    log->decode_cost = 0.15;
    const std::uint64_t decoded = loop->report().decoded;
    const std::size_t reported = statuses.size();
    turn_after(0.1);
    EXPECT_LE(loop->report().decoded - decoded, SessionLoop::max_queued_frames);
    EXPECT_EQ(statuses.size(), reported + 1);
    EXPECT_TRUE(last_status().playing);
    EXPECT_FALSE(loop->ended());

    send(command::Pause{});
    turn_after(0.0);
    const std::size_t presented = log->presented.size();
    EXPECT_LT(presented, static_cast<std::size_t>(ScriptedSource::frame_count));
    play_for(0.3);
    EXPECT_EQ(log->presented.size(), presented);

    send(command::Play{});
    for (int turns = 0; turns < 20 && !loop->ended(); ++turns) turn_after(0.0);
    ASSERT_EQ(log->presented.size(), static_cast<std::size_t>(ScriptedSource::frame_count));
    for (std::size_t i = 0; i < log->presented.size(); ++i) EXPECT_DOUBLE_EQ(log->presented[i], i * 0.1);
}

// A decoder so slow that the clock passes the end while frames are still to come: every frame
// still goes out, and no status says a position past the end.
TEST_F(SessionLoopTest, AStatusNeverSaysAPositionPastTheEnd) {
    start();
    send(command::Play{});
    turn_after(0.0);
    log->time = time;
    log->costly_decodes = ScriptedSource::frame_count;
    log->decode_cost = 0.3;
    for (int turns = 0; turns < 40 && !loop->ended(); ++turns) turn_after(0.0);
    ASSERT_TRUE(loop->ended());
    EXPECT_EQ(log->presented.size(), static_cast<std::size_t>(ScriptedSource::frame_count));
    ASSERT_GT(statuses.size(), 2u);
    for (const SessionStatus& status : statuses) EXPECT_LE(status.current_time, duration);
}

// The clock passes the end while a slow decoder still has frames to give; a Pause there holds
// the position at the duration but is not the end: the next Play shows the remaining frames
// from where they stood, and only the last one shown ends the session.
TEST_F(SessionLoopTest, APauseAfterTheClockPassedTheEndIsNotTheEnd) {
    start();
    send(command::Play{});
    turn_after(0.0);
    log->time = time;
    log->costly_decodes = ScriptedSource::frame_count;
    log->decode_cost = 0.3;
    for (int turns = 0; turns < 40 && (statuses.empty() || last_status().current_time < duration); ++turns)
        turn_after(0.0);
    ASSERT_FALSE(statuses.empty());
    ASSERT_EQ(last_status().current_time, duration);
    ASSERT_FALSE(loop->ended());
    const std::size_t presented = log->presented.size();
    ASSERT_LT(presented, static_cast<std::size_t>(ScriptedSource::frame_count));

    send(command::Pause{});
    turn_after(0.0);
    play_for(0.3);
    EXPECT_EQ(last_status(), (SessionStatus{duration, duration, false, false}));
    EXPECT_FALSE(loop->ended());
    EXPECT_EQ(log->presented.size(), presented);

    send(command::Play{});
    for (int turns = 0; turns < 40 && !loop->ended(); ++turns) turn_after(0.1);
    ASSERT_TRUE(loop->ended());
    ASSERT_EQ(log->presented.size(), static_cast<std::size_t>(ScriptedSource::frame_count));
    for (std::size_t i = 0; i < log->presented.size(); ++i) EXPECT_DOUBLE_EQ(log->presented[i], i * 0.1);
    EXPECT_TRUE(log->seeks.empty());
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_FALSE(statuses[i].ended) << i;
    EXPECT_EQ(last_status(), (SessionStatus{duration, duration, false, true}));
}

// After a release the source opens again at its next step, which takes time: Play has the
// frames at the position in hand before the clock starts, whether a Seek came before or after
// the release or none did, so none of them is late.
TEST_F(SessionLoopTest, PlayAfterAReleaseOpensTheSourceAgainBeforeTheClockStarts) {
    // Paused at 0.3 with the frame 0.3 shown; after 0.1 s of play the clock is 0.1 past the position.
    struct Case {
        const char* name;
        std::vector<Command> put_away;
        double position;
        std::vector<double> shown;
    } cases[] = {
        {"plain release", {command::ReleaseDecoder{}}, 0.3, {0.4}},
        {"seek while released", {command::ReleaseDecoder{}, command::Seek{0.5}}, 0.5, {0.5, 0.6}},
        {"seek, then release", {command::Seek{0.5}, command::ReleaseDecoder{}}, 0.5, {0.5, 0.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<ScriptedSource::Log>();
        statuses.clear();
        start();
        send(command::Play{});
        turn_after(0.0);
        play_for(0.3);
        send(command::Pause{});
        turn_after(0.0);
        for (const Command& command : c.put_away) {
            send(command);
            turn_after(0.1);
        }
        const std::size_t presented = log->presented.size();
        log->time = time;
        log->reopen_cost = 0.5;

        send(command::Play{});
        turn_after(0.0);
        play_for(0.1);
        EXPECT_EQ(log->reopens, 1);
        EXPECT_NEAR(last_status().current_time, c.position + 0.1, 1e-9);
        EXPECT_EQ(std::vector<double>(log->presented.begin() + presented, log->presented.end()), c.shown);
    }
}

TEST_F(SessionLoopTest, EndOfMediaThenPlayWithoutSeekDeliversNothing) {
    start();
    send(command::Play{});
    play_for(1.3);
    ASSERT_EQ(log->presented.size(), 10u);
    for (std::size_t i = 0; i < log->presented.size(); ++i) EXPECT_DOUBLE_EQ(log->presented[i], i * 0.1);
    EXPECT_TRUE(loop->ended());
    EXPECT_EQ(last_status(), (SessionStatus{duration, duration, false, true}));

    send(command::Play{});
    play_for(0.5);
    EXPECT_EQ(last_status(), (SessionStatus{duration, duration, true, true}));
    EXPECT_EQ(log->presented.size(), 10u);
}

TEST_F(SessionLoopTest, SeekToZeroAfterTheEndThenPlayRestarts) {
    start();
    send(command::Play{});
    play_for(1.3);
    ASSERT_TRUE(loop->ended());
    send(command::Seek{0.0});
    turn_after(0.1);
    EXPECT_EQ(last_status(), (SessionStatus{0.0, duration, false}));
    EXPECT_FALSE(loop->ended());

    send(command::Play{});
    turn_after(0.0);
    play_for(0.3);
    ASSERT_EQ(log->presented.size(), 14u);
    EXPECT_DOUBLE_EQ(log->presented[10], 0.0);
    EXPECT_DOUBLE_EQ(log->presented[13], 0.3);
}

TEST_F(SessionLoopTest, SeekAfterTheEndWhilePlayRequestedPlaysFromTheTarget) {
    start();
    send(command::Play{});
    play_for(1.3);
    send(command::Play{});
    turn_after(0.1);
    send(command::Seek{0.8});
    turn_after(0.0);
    play_for(0.3);
    EXPECT_EQ(std::vector<double>(log->presented.begin() + 10, log->presented.end()), (std::vector<double>{0.8, 0.9}));
}

TEST_F(SessionLoopTest, LoopingNeverReportsTheDuration) {
    start();
    send(command::SetLooping{true});
    turn_after(0.0);
    send(command::Play{});
    play_for(3.5);
    EXPECT_GT(log->presented.size(), 25u);
    EXPECT_GE(log->seeks.size(), 2u);
    for (double seek : log->seeks) EXPECT_EQ(seek, 0.0);
    for (const auto& status : statuses) {
        EXPECT_LT(status.current_time, duration);
        if (!statuses.empty() && &status != &statuses.front()) {
            EXPECT_TRUE(status.playing);
        }
    }
    EXPECT_FALSE(loop->ended());
}

TEST_F(SessionLoopTest, TwoCommandsAreHandledOnTwoConsecutiveTurnsInOrder) {
    start();
    send(command::Play{});
    send(command::Seek{0.7});
    turn_after(0.0);
    EXPECT_EQ(log->presented, std::vector<double>{0.0});
    EXPECT_TRUE(log->seeks.empty());
    turn_after(0.0);
    EXPECT_EQ(log->seeks, std::vector<double>{0.7});
    EXPECT_EQ(log->presented, (std::vector<double>{0.0, 0.7}));
    EXPECT_EQ(loop->report().iterations, 2u);
}

TEST_F(SessionLoopTest, PauseStopsPresentingAndFreezesTheClock) {
    start();
    send(command::Play{});
    turn_after(0.0);
    play_for(0.3);
    send(command::Pause{});
    play_for(1.0);
    EXPECT_EQ(log->presented.size(), 4u);
    EXPECT_FALSE(last_status().playing);
    EXPECT_NEAR(last_status().current_time, 0.4, 1e-9);  // paused at the turn that took the Pause
}

TEST_F(SessionLoopTest, DecodeFailureActsAsTheEndUntilASeek) {
    start(5);
    shared->errors.install([this](const StrandelError& e) { errors.push_back(e); });
    testing::internal::CaptureStderr();
    send(command::Play{});
    play_for(1.5);
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], StrandelError::decode("scripted failure"));
    EXPECT_NE(written.find("strandel: the decoder failed during playback, so this session will deliver whatever is "
                           "already queued and then no more: decode error: scripted failure"),
              std::string::npos);
    EXPECT_EQ(log->presented, (std::vector<double>{0.0, 0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(last_status(), (SessionStatus{duration, duration, false, true}));
    EXPECT_TRUE(loop->turn());  // the thread keeps turning

    send(command::Seek{0.0});
    turn_after(0.0);
    send(command::Play{});
    turn_after(0.0);
    play_for(0.2);
    EXPECT_EQ(log->presented.size(), 8u);
    EXPECT_TRUE(last_status().playing);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SessionLoopTest, StopAndDisconnectEndTheLoopWithTheirReasons) {
    start();
    send(command::Stop{});
    EXPECT_FALSE(loop->turn());
    EXPECT_EQ(loop->report().end_reason, LoopEndReason::Stop);

    auto channel = std::make_unique<CommandChannel>(make_command_channel());
    SessionLoop orphan({std::make_unique<ScriptedSource>(log), nullptr, true, duration, std::move(channel->receiver),
                        shared, time});
    channel.reset();  // every sender gone, no Stop sent
    EXPECT_FALSE(orphan.turn());
    EXPECT_EQ(orphan.report().end_reason, LoopEndReason::Disconnected);
}

TEST_F(SessionLoopTest, WithoutSoundTheWallClockPacesFromPlay) {
    start();
    EXPECT_EQ(loop->clock_kind(), SessionClock::Kind::Wall);
    play_for(0.5);
    send(command::Play{});
    turn_after(0.0);
    play_for(0.4);
    EXPECT_NEAR(last_status().current_time, 0.4, 1e-9);
}

// The real frame source over a clip: the frames come out as the clock reaches their times, one
// frame apart, and the end comes only once the clock has reached the last one; paused, released
// and played again halfway, the loop goes on with the next frame. The raw H.264 streams (with
// B-frames, under their own name and a container's) carry no times of their own.
TEST_F(SessionLoopTest, TheRealSourcePresentsEachFrameWhenTheClockReachesItAcrossARelease) {
    constexpr double step = 0.02;  // fake seconds a turn: half a frame
    constexpr double eps = 1e-6;
    std::vector<double> presented;
    for (const std::string clip : {"resume_h264.mp4", "resume_h264_raw.h264", "resume_h264_raw.mp4"}) {
        SCOPED_TRACE(clip);
        const auto path = test_support::fixture(clip).string();
        auto decoder = FfmpegDecoder::open_inner(path, PixelFormat::Rgba);
        ASSERT_TRUE(decoder) << decoder.error().display();
        auto reopen = [file = decoder->file()] { return FfmpegDecoder::open_file(file, PixelFormat::Rgba); };
        presented.clear();
        shared = std::make_shared<SessionShared>();
        shared->frame_slot.install([&](VideoFrame& frame) { presented.push_back(frame.pts); });
        statuses.clear();
        start_on(std::make_unique<CpuSource>(shared, std::move(*decoder), reopen));

        constexpr std::size_t frame_count = 75;  // three seconds at 25 a second
        const double last = (frame_count - 1) / 25.0;
        // How many frames are due at `elapsed`, either way of a frame's time.
        const auto due = [&](double elapsed) {
            return std::pair{static_cast<std::size_t>(std::floor((elapsed - eps) * 25.0)) + 1,
                             static_cast<std::size_t>(std::floor((elapsed + eps) * 25.0)) + 1};
        };
        send(command::Play{});
        turn_after(0.0);
        double elapsed = 0.0;  // of play
        bool released = false;
        while (!loop->ended() && elapsed < 2 * last) {
            if (!released && elapsed >= 1.5) {
                released = true;
                send(command::Pause{});
                turn_after(0.0);
                send(command::ReleaseDecoder{});
                turn_after(0.5);
                send(command::Play{});
                turn_after(0.0);
                // The decoder opens again and drops the frames up to the last one presented, a
                // few a turn; the clock starts once the next one is in hand.
                const std::uint64_t decoded = loop->report().decoded;
                for (int turns = 0; turns < 100 && loop->report().decoded == decoded; ++turns) turn_after(0.0);
            }
            turn_after(step);
            elapsed += step;
            if (loop->ended()) break;
            const auto [fewest, most] = due(elapsed);
            ASSERT_GE(presented.size(), std::min(fewest, frame_count)) << "behind the clock at " << elapsed;
            ASSERT_LE(presented.size(), std::min(most, frame_count)) << "ahead of the clock at " << elapsed;
        }
        EXPECT_TRUE(loop->ended());
        EXPECT_GE(elapsed, last - eps) << "the end came before the clock reached the last frame";
        ASSERT_EQ(presented.size(), frame_count);
        for (std::size_t i = 0; i < presented.size(); ++i) EXPECT_NEAR(presented[i], i / 25.0, eps) << i;
        loop.reset();
    }
}

// The real frame source over a clip with key frames 10 s apart and B-frames: seeks land on a key
// frame at or before the target, and the frames up to the target are decoded and dropped a few
// a turn.
class SessionLoopSeekTest : public SessionLoopTest {
protected:
    using SeenFrame = testing_support::SeenFrame;
    static constexpr double frame_step = 0.02;  // fake seconds a turn: half a frame

    SessionLoopSeekTest() { media_duration = 20.0; }

    // Every frame of the clip as an uninterrupted run gives it.
    static std::vector<SeenFrame> run_of(const std::string& clip) {
        std::vector<SeenFrame> run;
        auto decoder = FfmpegDecoder::open_inner(test_support::fixture(clip).string(), PixelFormat::Rgba);
        if (!decoder) {
            ADD_FAILURE() << decoder.error().display();
            return run;
        }
        for (;;) {
            auto frame = decoder->next_frame();
            if (!frame || !*frame) return run;
            run.push_back(testing_support::seen(**frame));
        }
    }

    // A loop over the clip's real source (opening the same file again after a release), with
    // each frame presented recorded.
    void start_over(const std::string& clip, std::unique_ptr<SyncedAudioPlayer> sound = nullptr) {
        auto decoder = FfmpegDecoder::open_inner(test_support::fixture(clip).string(), PixelFormat::Rgba);
        ASSERT_TRUE(decoder) << decoder.error().display();
        auto reopen = [file = decoder->file()] { return FfmpegDecoder::open_file(file, PixelFormat::Rgba); };
        presented.clear();
        shared->frame_slot.install([this](VideoFrame& frame) { presented.push_back(testing_support::seen(frame)); });
        start_on(std::make_unique<CpuSource>(shared, std::move(*decoder), reopen), std::move(sound));
    }

    // Turns half a frame apart until `count` more frames have been presented (or the end).
    void turn_until_presented(std::size_t count) {
        const std::size_t wanted = presented.size() + count;
        for (int turns = 0; turns < 5000 && presented.size() < wanted && !loop->ended(); ++turns)
            turn_after(frame_step);
    }

    // The frames presented from `from` on are the run's from `first` on, one after another.
    void expect_run_from(std::size_t from, std::size_t first) {
        ASSERT_GT(presented.size(), from) << "nothing presented";
        EXPECT_EQ(presented[from], run[first]) << "the first frame presented is not the one that shows the target";
        const std::size_t count = std::min(presented.size() - from, run.size() - first);
        const std::vector<SeenFrame> got(presented.begin() + static_cast<std::ptrdiff_t>(from),
                                         presented.begin() + static_cast<std::ptrdiff_t>(from + count));
        const std::vector<SeenFrame> want(run.begin() + static_cast<std::ptrdiff_t>(first),
                                          run.begin() + static_cast<std::ptrdiff_t>(first + count));
        EXPECT_EQ(got, want);
    }

    // The frame that shows `target`: the last one at or before it, 25 a second from `start`.
    static std::size_t frame_at(double target, double start = 0.0) {
        return static_cast<std::size_t>(std::floor((target - start) * 25.0 + 1e-6));
    }

    std::vector<SeenFrame> run;
    std::vector<SeenFrame> presented;
};

// The first frame presented after a seek is the one that shows the target, forward or backward
// of what plays and between key frames, while playing or paused; the frames go on from it, and
// no earlier one comes after it.
TEST_F(SessionLoopSeekTest, TheFirstFramePresentedAfterASeekShowsItsTarget) {
    const struct Case {
        const char* name;
        std::optional<double> playing_at;  // seeked to and played from before the seek
        double target;
        bool paused;
    } cases[] = {
        {"forward inside the first interval", std::nullopt, 3.5, false},
        {"onto a frame's own time", std::nullopt, 7.0, false},
        {"backward inside the second interval", 15.0, 12.3, false},
        {"while paused, then Play", std::nullopt, 6.5, true},
    };
    for (const std::string clip : {"long_gop_h264.mp4", "long_gop_h264.mkv"}) {
        run = run_of(clip);
        ASSERT_EQ(run.size(), 500u) << clip;
        for (const Case& c : cases) {
            SCOPED_TRACE(clip + ": " + c.name);
            start_over(clip);
            send(command::Play{});
            turn_after(0.0);
            if (c.playing_at) {
                send(command::Seek{*c.playing_at});
                turn_after(0.0);
            }
            turn_until_presented(25);
            ASSERT_FALSE(loop->ended());
            if (c.paused) {
                send(command::Pause{});
                turn_after(0.0);
            }
            send(command::Seek{c.target});
            turn_after(0.0);
            const std::size_t from = presented.size();
            if (c.paused) {
                const std::uint64_t decoded = loop->report().decoded;
                play_for(0.5);
                EXPECT_EQ(presented.size(), from);
                EXPECT_EQ(loop->report().decoded, decoded) << "decoded while paused";
                EXPECT_EQ(last_status(), (SessionStatus{c.target, media_duration, false}));
                send(command::Play{});
                turn_after(0.0);
            }
            turn_until_presented(30);
            expect_run_from(from, frame_at(c.target));
            loop.reset();
        }
    }
}

// Dropping the frames up to a target far from its key frame takes many turns: a command sent
// meanwhile is taken at the next turn, with no frame decoded into the queue in between.
TEST_F(SessionLoopSeekTest, ACommandSentWhileFramesAreDroppedIsTakenAtTheNextTurn) {
    const std::string clip = "long_gop_h264.mp4";
    run = run_of(clip);
    ASSERT_EQ(run.size(), 500u);
    constexpr double target = 9.6;  // 240 frames after the key frame at 0
    const struct Case {
        const char* name;
        Command command;
    } cases[] = {{"Pause", command::Pause{}}, {"a newer Seek", command::Seek{2.0}}, {"Stop", command::Stop{}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over(clip);
        send(command::Play{});
        turn_after(0.0);
        turn_until_presented(5);
        send(command::Seek{target});
        turn_after(frame_step);
        const std::uint64_t decoded = loop->report().decoded;
        const std::size_t from = presented.size();
        turn_after(frame_step);
        EXPECT_EQ(loop->report().decoded, decoded) << "the seek's frame came at once: nothing was dropped over turns";

        send(c.command);
        const std::uint64_t iterations = loop->report().iterations;
        const bool turning = loop->turn();
        EXPECT_EQ(loop->report().iterations, iterations + 1);
        if (std::holds_alternative<command::Stop>(c.command)) {
            EXPECT_FALSE(turning);
            loop.reset();
            continue;
        }
        ASSERT_TRUE(turning);
        EXPECT_EQ(loop->report().decoded, decoded) << "the command's turn decoded through the interval";
        EXPECT_EQ(presented.size(), from);
        if (std::holds_alternative<command::Pause>(c.command)) {
            play_for(0.3);
            EXPECT_EQ(last_status(), (SessionStatus{target, media_duration, false}));
            EXPECT_EQ(presented.size(), from);
            send(command::Play{});
            turn_after(0.0);
            turn_until_presented(5);
            expect_run_from(from, frame_at(target));
        } else {
            turn_until_presented(5);
            expect_run_from(from, frame_at(2.0));  // nothing of the superseded seek
        }
        loop.reset();
    }
}

// While the frames before a target are dropped, the clock and the sound stay at the target; both
// start with the frame that shows it. The sound is another clip's real track, played into the
// in-memory audio library.
TEST_F(SessionLoopSeekTest, TheSoundStartsAtTheTargetWithTheFrameThatShowsIt) {
    const std::string clip = "long_gop_h264.mp4";
    run = run_of(clip);
    ASSERT_EQ(run.size(), 500u);
    audio_backend::FakeAudioHost host{audio_backend::FakeDeviceSpec{
        true, std::vector<audio_backend::ConfigRange>{{2, 8000, 96000}}, std::nullopt, std::nullopt}};
    auto track = AudioDecoder::open(test_support::fixture("hap_320x240_2s_sound.mov").string());
    ASSERT_TRUE(track && *track);
    auto player = SyncedAudioPlayer::new_on(std::move(**track), shared->counters, host, time);
    ASSERT_TRUE(player) << player.error().display();
    SyncedAudioPlayer* sound = player->get();
    start_over(clip, std::move(*player));
    const auto stream = host.last_stream();
    ASSERT_TRUE(stream);
    send(command::Play{});
    turn_after(0.0);
    turn_until_presented(5);
    ASSERT_TRUE(stream->running());

    constexpr double target = 1.5;  // 37 frames after the key frame at 0
    send(command::Seek{target});
    turn_after(0.0);
    const std::size_t from = presented.size();
    const std::size_t reported = statuses.size();
    int held_turns = 0;
    bool sound_ran = false;
    bool clock_moved = false;
    for (; presented.size() == from && held_turns < 1000; ++held_turns) {
        sound_ran = sound_ran || stream->running() || sound->output().clock()->frames() != 72000u;
        for (std::size_t i = reported; i < statuses.size(); ++i)
            clock_moved = clock_moved || statuses[i].current_time != target || !statuses[i].playing;
        turn_after(frame_step);
    }
    EXPECT_GT(held_turns, 1) << "no frame was dropped over turns";
    EXPECT_GT(statuses.size(), reported);
    EXPECT_FALSE(sound_ran) << "the sound went on before the frame that shows the target";
    EXPECT_FALSE(clock_moved) << "the position left the target before its frame";
    expect_run_from(from, frame_at(target));
    EXPECT_TRUE(stream->running());
    EXPECT_EQ(sound->output().clock()->frames(), 72000u);  // nothing played yet: the sound starts at the target
}

// A raw H.264 stream's frames carry no times, so its seeks and its resume after a release go
// back to its start: the frames up to the target (or up to the last one presented) are dropped
// over several turns, not shown at decoding speed, and the frames go on from the right one.
TEST_F(SessionLoopSeekTest, AStreamWithoutTimesDropsTheFramesBeforeTheTargetOverTurns) {
    const std::string clip = "resume_h264_raw.h264";
    run = run_of(clip);
    ASSERT_EQ(run.size(), 75u);
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "resumed after a release" : "seek while playing");
        start_over(clip);
        send(command::Play{});
        turn_after(0.0);
        turn_until_presented(10);
        if (release) {
            send(command::Pause{});
            turn_after(0.0);
            send(command::ReleaseDecoder{});
            turn_after(0.0);
        }
        const std::size_t from = presented.size();
        const std::size_t first = release ? frame_at(presented.back().pts) + 1 : frame_at(2.0);
        const std::uint64_t decoded = loop->report().decoded;
        send(release ? Command(command::Play{}) : Command(command::Seek{2.0}));
        turn_after(0.0);
        EXPECT_EQ(loop->report().decoded, decoded) << "the way to the frame was decoded in one turn";
        EXPECT_EQ(presented.size(), from);
        turn_until_presented(10);
        expect_run_from(from, first);
        loop.reset();
    }
}

// In a transport stream the demuxer's seeks land on any packet, not on key frames: a seek
// between key frames 10 s apart plays from its target on to the end, every frame once.
TEST_F(SessionLoopSeekTest, ASeekIntoATransportStreamPlaysOnToTheEnd) {
    const std::string clip = "long_gop_h264.ts";
    run = run_of(clip);
    ASSERT_EQ(run.size(), 500u);
    const double start = run.front().pts;  // the stream's times start where its container does
    start_over(clip);
    send(command::Play{});
    turn_after(0.0);
    turn_until_presented(5);
    const double target = start + 15.0;
    send(command::Seek{target});
    turn_after(0.0);
    const std::size_t from = presented.size();
    turn_until_presented(run.size());
    EXPECT_TRUE(loop->ended());
    ASSERT_EQ(presented.size() - from, run.size() - frame_at(target, start));
    expect_run_from(from, frame_at(target, start));
}

// In media whose clock starts late (a transport stream from 3 s or 600 s, a program stream from
// the muxer's delay), a seek to 5 s shows the frame at 5 s from the start of the media.
TEST_F(SessionLoopSeekTest, ASeekInMediaWhoseClockStartsLateShowsTheFrameAtItsTarget) {
    media_duration = 8.0;
    constexpr double target = 5.0;
    for (const std::string clip : {"broadcast_8s_from3s.ts", "broadcast_8s_from600s.ts", "program_8s.mpg"}) {
        SCOPED_TRACE(clip);
        run = run_of(clip);
        ASSERT_GE(run.size(), 190u);
        const double start = run.front().pts;
        EXPECT_NEAR(start, 0.0, 0.04) << "the first frame is not at the start of the media";
        start_over(clip);
        send(command::Play{});
        turn_after(0.0);
        turn_until_presented(5);
        send(command::Seek{target});
        turn_after(0.0);
        const std::size_t from = presented.size();
        turn_until_presented(10);
        expect_run_from(from, frame_at(target, start));
        EXPECT_NEAR(presented[from].pts, target, 0.04);
        loop.reset();
    }
}

// The same loop with sound: a clip's real audio track played into the in-memory audio library,
// whose stream plays only what the test renders.
class SessionLoopWithSound : public SessionLoopTest {
protected:
    void SetUp() override {
        auto track = AudioDecoder::open(test_support::fixture("hap_320x240_2s_sound.mov").string());
        ASSERT_TRUE(track && *track);
        host.set_stream_delay(stream_delay);
        auto player = SyncedAudioPlayer::new_on(std::move(**track), shared->counters, host, time);
        ASSERT_TRUE(player) << player.error().display();
        sound = player->get();
        start(std::nullopt, std::move(*player));
        stream = host.last_stream();
        ASSERT_TRUE(stream);
    }

    // A fresh loop and sound, as the fixture starts.
    void restart() {
        shared = std::make_shared<SessionShared>();
        log = std::make_shared<ScriptedSource::Log>();
        statuses.clear();
        SetUp();
    }

    // Plays `seconds` of sound, as the platform's audio thread would.
    void render(double seconds) { ASSERT_TRUE(stream->render(static_cast<std::size_t>(seconds * 48000) * 2)); }

    // What the output tells of the time from its render callback to the ear.
    double stream_delay = 0.02;
    audio_backend::FakeAudioHost host{audio_backend::FakeDeviceSpec{
        true, std::vector<audio_backend::ConfigRange>{{2, 8000, 96000}}, std::nullopt, std::nullopt}};
    std::shared_ptr<audio_backend::FakeStreamControl> stream;
    SyncedAudioPlayer* sound = nullptr;  // owned by the loop
};

TEST_F(SessionLoopWithSound, PlayPauseSeekVolumeAndMuteReachTheSound) {
    ASSERT_EQ(loop->clock_kind(), SessionClock::Kind::Timeline);
    const int plays = stream->play_calls();
    send(command::Play{});
    turn_after(0.0);
    EXPECT_EQ(stream->play_calls(), plays + 1);
    EXPECT_TRUE(stream->running());
    EXPECT_GE(sound->buffered_seconds(), SessionLoop::min_buffered_sound);

    send(command::SetVolume{0.25f});
    turn_after(0.01);
    EXPECT_EQ(sound->output().volume().load(), 0.25f);
    send(command::SetMuted{true});
    turn_after(0.01);
    EXPECT_TRUE(sound->output().muted().load());

    send(command::Pause{});
    turn_after(0.01);
    EXPECT_FALSE(stream->running());

    EXPECT_FALSE(stream->render(960).has_value());  // a paused stream plays nothing
    send(command::Seek{1.5});
    turn_after(0.01);
    EXPECT_EQ(sound->output().clock()->frames(), 72000u);  // the audio position is the target
    EXPECT_EQ(sound->buffered_seconds(), 0.0);              // paused: nothing queued yet
    send(command::Play{});
    turn_after(0.0);
    EXPECT_NEAR(sound->buffered_seconds(), 0.5, 0.05);
}

// A consumer that reports its pictures: a start keeps the sound paused and the clock still
// until the picture it presented is on the screen, so the sound cannot run ahead of it.
TEST_F(SessionLoopWithSound, AStartHoldsTheSoundAndTheClockUntilItsPictureIsShown) {
    shared->shown.set_reported(true);
    send(command::Play{});
    turn_after(0.0);
    EXPECT_EQ(log->presented, std::vector<double>{0.0});
    EXPECT_TRUE(loop->start_held());
    EXPECT_TRUE(sound->output().silent());
    EXPECT_GE(sound->buffered_seconds(), SessionLoop::min_buffered_sound);  // ready to go
    const std::size_t queued = sound->output().ring_length();

    // The picture takes its time to reach the screen: the output plays silence, takes none of
    // the sound, and the clock stands.
    EXPECT_EQ(stream->render(960), std::vector<float>(960, 0.0f));
    EXPECT_EQ(sound->output().ring_length(), queued);
    play_for(0.3);
    EXPECT_EQ(last_status().current_time, 0.0);
    EXPECT_TRUE(last_status().playing);
    EXPECT_EQ(log->presented, std::vector<double>{0.0});
    EXPECT_EQ(sound->output().clock()->frames(), 0u);

    // A report of another frame (one from before) releases nothing.
    shared->shown.report(0.5, time->now());
    turn_after(0.01);
    EXPECT_TRUE(loop->start_held());

    shared->shown.report(0.0, time->now());
    turn_after(0.0);
    EXPECT_FALSE(loop->start_held());
    EXPECT_FALSE(sound->output().silent());
    EXPECT_TRUE(stream->running());
    render(0.05);
    EXPECT_LT(sound->output().ring_length(), queued);
    turn_after(0.0);
    turn_after(0.1);
    EXPECT_NEAR(last_status().current_time, 0.1, 1e-9);
    EXPECT_EQ(log->presented.front(), 0.0);
}

// A seek while playing, with a consumer that reports its pictures: the clock and the sound wait
// for the target's frame, then for that picture to be on the screen. A seek made while a start
// is held holds again from the seek, so the limit of the hold before it cannot start the clock
// ahead of the target's picture.
TEST_F(SessionLoopWithSound, ASeekDuringAHeldStartHoldsUntilTheTargetsPictureIsShown) {
    shared->shown.set_reported(true);
    send(command::Play{});
    turn_after(0.0);
    turn_after(SessionLoop::start_hold_limit - 0.1);
    ASSERT_TRUE(loop->start_held());

    send(command::Seek{0.5});
    turn_after(0.0);
    EXPECT_EQ(log->presented.back(), 0.5);
    EXPECT_TRUE(loop->start_held());
    EXPECT_TRUE(sound->output().silent());
    turn_after(0.3);  // past the limit counted from the Play, within it counted from the seek
    EXPECT_TRUE(loop->start_held());
    EXPECT_EQ(last_status().current_time, 0.5);
    EXPECT_EQ(sound->output().clock()->frames(), 24000u);  // the sound waits at the target

    shared->shown.report(0.5, time->now());
    turn_after(0.0);
    EXPECT_FALSE(loop->start_held());
    EXPECT_FALSE(sound->output().silent());
    render(0.05);  // the clock runs once the output takes the sound
    turn_after(0.0);
    turn_after(0.1);
    EXPECT_NEAR(last_status().current_time, 0.6, 1e-9);
}

// How a start ends: with its picture shown, at the limit without a report, when the consumer
// stops reporting, or at once for a Play whose picture is already on the screen.
TEST_F(SessionLoopWithSound, AHeldStartEndsWithItsPictureItsLimitOrTheReportsEnd) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        double wait;
        bool still_held;
    };
    const std::vector<Case> cases{
        {"no report before the limit", [] {}, SessionLoop::start_hold_limit - 0.1, true},
        {"no report until the limit", [] {}, SessionLoop::start_hold_limit, false},
        {"reports stop", [this] { shared->shown.set_reported(false); }, 0.0, false},
        {"its picture shown", [this] { shared->shown.report(0.0, time->now()); }, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        shared->shown.set_reported(true);
        send(command::Play{});
        turn_after(0.0);
        ASSERT_TRUE(loop->start_held());
        c.meanwhile();
        turn_after(c.wait);
        EXPECT_EQ(loop->start_held(), c.still_held);
        EXPECT_EQ(sound->output().silent(), c.still_held);
    }

    // Paused with its picture on the screen, a Play starts the sound at once.
    restart();
    shared->shown.set_reported(true);
    send(command::Play{});
    turn_after(0.0);
    shared->shown.report(0.0, time->now());
    turn_after(0.0);
    render(0.05);
    play_for(0.2);
    send(command::Pause{});
    turn_after(0.0);
    shared->shown.report(log->presented.back(), time->now());
    turn_after(0.1);
    send(command::Play{});
    turn_after(0.0);
    EXPECT_FALSE(loop->start_held());
    EXPECT_FALSE(sound->output().silent());
    EXPECT_TRUE(stream->running());
    // A seek puts a picture on the screen that is not shown yet: the next Play waits for it.
    send(command::Pause{});
    turn_after(0.0);
    send(command::Seek{0.5});
    turn_after(0.0);
    send(command::Play{});
    turn_after(0.0);
    EXPECT_TRUE(loop->start_held());
}

// Pictures that take 0.08 s to reach the screen, against sound that takes 0.02 s to reach the
// ear, go out 0.06 s ahead of the clock.
TEST_F(SessionLoopWithSound, FramesGoOutAheadByThePicturesDelayBeyondTheSounds) {
    shared->shown.set_reported(true);
    send(command::Play{});
    turn_after(0.0);
    time->advance_seconds(0.08);
    shared->shown.report(0.0, time->now());
    turn_after(0.0);
    EXPECT_NEAR(loop->picture_lead(), 0.08 - stream_delay, 1e-9);
    render(0.05);
    turn_after(0.0);  // the clock starts at 0
    turn_after(0.03);
    EXPECT_EQ(log->presented, (std::vector<double>{0.0}));
    turn_after(0.015);  // the clock at 0.045: the frame at 0.1 is due, 0.06 early
    EXPECT_EQ(log->presented, (std::vector<double>{0.0, 0.1}));
    EXPECT_NEAR(last_status().current_time, 0.0, 0.05);

    // Without reports (a hidden view) there is nothing to be ahead of.
    shared->shown.set_reported(false);
    EXPECT_EQ(loop->picture_lead(), 0.0);

    // Sound that takes longer to the ear than pictures to the screen holds the frames back.
    stream_delay = 0.1;
    restart();
    shared->shown.set_reported(true);
    send(command::Play{});
    turn_after(0.0);
    time->advance_seconds(0.03);
    shared->shown.report(0.0, time->now());
    turn_after(0.0);
    EXPECT_NEAR(loop->picture_lead(), 0.03 - 0.1, 1e-9);
    render(0.05);
    turn_after(0.0);
    turn_after(0.1);
    EXPECT_EQ(log->presented, (std::vector<double>{0.0}));
    turn_after(0.08);  // the clock at 0.18: the frame at 0.1 goes out 0.07 late
    EXPECT_EQ(log->presented, (std::vector<double>{0.0, 0.1}));
}

// An output that takes its sound late (a sound server that started or stalled late) would leave
// the sound behind the picture until the rate correction closed the gap, 10 ms a second at most:
// a gap that stays for a while moves the clock to the sound instead.
TEST_F(SessionLoopWithSound, AClockTheSoundStaysApartFromMovesToTheSound) {
    send(command::Play{});
    turn_after(0.0);
    render(0.02);
    turn_after(0.0);  // the clock starts at 0 with 0.02 s taken
    turn_after(0.1);
    EXPECT_NEAR(last_status().current_time, 0.1, 1e-9);
    turn_after(0.2);  // 0.28 s behind, for 0.2 s: not yet
    EXPECT_NEAR(last_status().current_time, 0.3, 1e-9);
    turn_after(0.1);  // for 0.3 s: the clock goes back to the sound
    EXPECT_NEAR(last_status().current_time, 0.02, 1e-3);
    render(0.1);
    turn_after(0.1);
    EXPECT_NEAR(last_status().current_time, 0.12, 1e-3);

    // Taken in step, it stays where it is.
    for (int i = 0; i < 5; ++i) {
        render(0.1);
        turn_after(0.1);
    }
    EXPECT_NEAR(last_status().current_time, 0.62, 1e-3);
}

TEST_F(SessionLoopWithSound, PumpingStopsAtTheFirstChunkThatIsNotQueued) {
    send(command::Seek{1.8});  // 0.2 s of sound left
    send(command::Play{});
    turn_after(0.0);
    turn_after(0.0);
    // The sound ended before 0.5 s was buffered: the turn came back all the same.
    EXPECT_NEAR(sound->buffered_seconds(), 0.2, 0.03);
    const std::size_t queued = sound->output().ring_length();
    turn_after(0.01);
    EXPECT_EQ(sound->output().ring_length(), queued);
}

TEST_F(SessionLoopWithSound, LoopingReseeksTheSoundToTheStart) {
    send(command::SetLooping{true});
    send(command::Play{});
    turn_after(0.0);
    turn_after(0.0);
    bool looped = false;
    for (int i = 0; i < 30 && !looped; ++i) {
        render(0.1);
        const std::uint64_t played = sound->output().clock()->frames();
        turn_after(0.1);
        looped = !log->seeks.empty();
        if (looped) {
            EXPECT_GT(played, 0u);
            // The video's end sent everything back to 0, the sound included.
            EXPECT_EQ(log->seeks, std::vector<double>{0.0});
            EXPECT_EQ(sound->output().clock()->frames(), 0u);
            EXPECT_GE(sound->buffered_seconds(), 0.0);
        }
    }
    ASSERT_TRUE(looped);
    EXPECT_FALSE(loop->ended());
}

// A clip's real frame source and real sound (into the in-memory audio library) played from the
// start to the end, turn by turn on fake time, with the sound rendered as the time goes.
class SessionLoopOnAClip : public SessionLoopTest {
protected:
    static constexpr double step = 0.004;  // fake seconds a turn
    static constexpr double frame = 1.0 / 25.0;

    struct Played {
        double duration = 0.0;
        std::vector<std::pair<double, double>> presented;  // each frame's time, and the clock's when shown
        std::optional<double> first_sound;                  // seconds of rendered sound before it
        double worst_drift = 0.0;  // the sound's time less the clock's, while sound is queued
        std::optional<double> ended_at;                     // the clock's position at the end
    };

    Played play_through(const std::string& clip) {
        Played played;
        auto decoder = FfmpegDecoder::open_inner(test_support::fixture(clip).string(), PixelFormat::Rgba);
        if (!decoder) {
            ADD_FAILURE() << decoder.error().display();
            return played;
        }
        played.duration = static_cast<double>(decoder->container_duration()) / 1e6;
        auto track = AudioDecoder::open(decoder->file());
        if (!track || !*track) {
            ADD_FAILURE() << "no sound";
            return played;
        }
        auto player = SyncedAudioPlayer::new_on(std::move(**track), shared->counters, host, time);
        if (!player) {
            ADD_FAILURE() << player.error().display();
            return played;
        }
        SyncedAudioPlayer* sound = player->get();
        auto reopen = [file = decoder->file()] { return FfmpegDecoder::open_file(file, PixelFormat::Rgba); };
        shared->frame_slot.install([&](VideoFrame& f) { played.presented.emplace_back(f.pts, loop->position()); });
        start_on(std::make_unique<CpuSource>(shared, std::move(*decoder), reopen), std::move(*player));
        const auto stream = host.last_stream();

        send(command::Play{});
        turn_after(0.0);
        std::size_t rendered = 0;  // samples
        const auto turns = static_cast<int>(2.0 * played.duration / step);
        for (int turn = 0; turn < turns && !loop->ended(); ++turn) {
            time->advance_seconds(step);
            const auto samples = stream->render(static_cast<std::size_t>(std::lround(step * 48000)) * 2);
            if (!samples) {
                ADD_FAILURE() << "the sound is not playing";
                break;
            }
            for (std::size_t i = 0; !played.first_sound && i < samples->size(); ++i)
                if (std::fabs((*samples)[i]) > 1e-3f)
                    played.first_sound = static_cast<double>((rendered + i) / 2) / 48000;
            rendered += samples->size();
            if (!loop->turn()) break;
            if (sound->buffered_seconds() > 0.0) {
                const double drift = sound->heard_seconds() - loop->position();
                if (std::fabs(drift) > std::fabs(played.worst_drift)) played.worst_drift = drift;
            }
        }
        if (loop->ended()) played.ended_at = loop->position();
        loop.reset();
        shared->frame_slot.install(nullptr);
        return played;
    }

    // Every frame shown once the clock reached its time and within a turn of it, the first at
    // the start.
    static void expect_shown_on_time(const Played& played) {
        ASSERT_FALSE(played.presented.empty()) << "no picture";
        EXPECT_LE(played.presented.front().second, frame + step) << "the first picture came late";
        for (const auto& [pts, clock] : played.presented) {
            ASSERT_LE(pts, clock + 1e-9) << "shown early";
            ASSERT_LT(clock - pts, step + 1e-9) << "shown late";
        }
    }

    audio_backend::FakeAudioHost host{audio_backend::FakeDeviceSpec{
        true, std::vector<audio_backend::ConfigRange>{{2, 8000, 96000}}, std::nullopt, std::nullopt}};
};

// Clips whose clock starts well after 0 (MPEG transport streams from 3 s and from 600 s, an MPEG
// program stream) play from the first turn with their sound, and end at their duration.
TEST_F(SessionLoopOnAClip, PictureAndSoundPlayFromTheStartOfTheMediaToItsDuration) {
    for (const char* clip : {"broadcast_8s_from3s.ts", "broadcast_8s_from600s.ts", "program_8s.mpg"}) {
        SCOPED_TRACE(clip);
        shared = std::make_shared<SessionShared>();
        const Played played = play_through(clip);
        expect_shown_on_time(played);
        EXPECT_EQ(played.presented.size(), 200u);
        ASSERT_TRUE(played.ended_at) << "the end never came";
        EXPECT_NEAR(*played.ended_at, played.duration, 2 * frame);
        ASSERT_TRUE(played.first_sound);
        EXPECT_LE(*played.first_sound, frame + step);
        EXPECT_LE(std::fabs(played.worst_drift), 0.01) << "the sound's time strayed from the clock";
    }
}

// A sound track that starts 2 s after the picture (AAC in MP4, PCM in MOV, FLAC in Matroska) is
// heard from 2 s on, after silence, and keeps the clock's time from there to its end.
TEST_F(SessionLoopOnAClip, ASoundThatStartsLaterIsHeardAtItsOwnTimeInStepWithThePicture) {
    struct Clip {
        const char* name;
        double tolerance;  // AAC's first chunk (its encoder's delay) is not all silence
    };
    for (const Clip clip : {Clip{"late_sound_2s.mp4", 1024 / 48000.0 + step}, Clip{"late_sound_2s.mov", step},
                            Clip{"late_sound_2s.mkv", step}}) {
        SCOPED_TRACE(clip.name);
        shared = std::make_shared<SessionShared>();
        const Played played = play_through(clip.name);
        expect_shown_on_time(played);
        EXPECT_EQ(played.presented.size(), 150u);
        ASSERT_TRUE(played.ended_at) << "the end never came";
        EXPECT_NEAR(*played.ended_at, played.duration, 2 * frame);
        ASSERT_TRUE(played.first_sound) << "nothing but silence";
        EXPECT_NEAR(*played.first_sound, 2.0, clip.tolerance);
        EXPECT_LE(std::fabs(played.worst_drift), 0.01) << "the sound's time strayed from the clock";
    }
}

TEST(ErrorReporting, FirstPendingErrorGoesToTheCallbackInstalledLater) {
    ErrorReporting reporting;
    testing::internal::CaptureStderr();
    reporting.report_and_deliver("context", StrandelError::decode("first"));
    reporting.report_and_deliver("context", StrandelError::decode("second"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "strandel: context: decode error: first\nstrandel: context: decode error: second\n");

    std::vector<std::string> seen;
    reporting.install([&](const StrandelError& e) { seen.push_back(e.text); });
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
    EXPECT_FALSE(reporting.pending());
    testing::internal::CaptureStderr();
    reporting.report_and_deliver("context", StrandelError::open("third"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "third"}));

    reporting.install(nullptr);
    testing::internal::CaptureStderr();
    reporting.report_and_deliver("context", StrandelError::open("fourth"));
    testing::internal::GetCapturedStderr();
    reporting.install(nullptr);  // installing none discards the pending error
    EXPECT_FALSE(reporting.pending());
}

}  // namespace
}  // namespace strandel
