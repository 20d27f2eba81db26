// Sessions on their own thread, on generated clips without sound.
#include "session_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "diagnostics.h"
#include "resource_stats.h"
#include "session_support.h"
#include "support/fixtures.h"

namespace strandel {
namespace {

using namespace testing_support;
using test_support::fixture;

std::uint32_t live_sessions() {
    return process_counters().live_sessions.load();
}

Session open_silent_at(const std::filesystem::path& path) {
    SessionSetup setup;
    setup.path = path.string();
    setup.with_sound = false;
    auto session = open_session(std::move(setup));
    if (!session) {
        ADD_FAILURE() << session.error().display();
        std::abort();
    }
    return std::move(*session);
}

Session open_silent(const std::string& clip) {
    return open_silent_at(fixture(clip));
}

// Every frame of the file decoded straight through, as a session delivers them.
std::vector<SeenFrame> frames_of(const std::filesystem::path& path) {
    std::vector<SeenFrame> frames;
    auto decoder = FfmpegDecoder::open_inner(path.string(), PixelFormat::Rgba);
    if (!decoder) {
        ADD_FAILURE() << decoder.error().display();
        return frames;
    }
    for (;;) {
        auto frame = decoder->next_frame();
        if (!frame || !*frame) {
            if (!frame) ADD_FAILURE() << frame.error().display();
            return frames;
        }
        frames.push_back(seen(**frame));
    }
}

// The frames seen against those expected: the first difference, and how many differ.
void expect_same_frames(const std::vector<SeenFrame>& seen_frames, const std::vector<SeenFrame>& expected) {
    EXPECT_EQ(seen_frames.size(), expected.size());
    std::size_t differing = 0;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < std::max(seen_frames.size(), expected.size()); ++i) {
        if (i < seen_frames.size() && i < expected.size() && seen_frames[i] == expected[i]) continue;
        differing += 1;
        if (!first) first = i;
    }
    if (!first) return;
    ADD_FAILURE() << differing << " of " << expected.size() << " frames differ, the first at " << *first << ": "
                  << (*first < seen_frames.size() ? testing::PrintToString(seen_frames[*first]) : "none") << " for "
                  << (*first < expected.size() ? testing::PrintToString(expected[*first]) : "none");
}

// Plays until `frames` have come, pauses, waits for the paused statuses and releases the decoder.
void play_pause_and_release(Session& session, Recorder& recorder, std::size_t frames) {
    ASSERT_TRUE(session.play());
    recorder.wait_for([&](const Recorded& r) { return r.frame_pts.size() >= frames; });
    ASSERT_TRUE(session.pause());
    const auto paused = recorder.wait_for([](const Recorded& r) {
        return r.statuses.size() >= 2 && !r.statuses.back().second.playing &&
               !r.statuses[r.statuses.size() - 2].second.playing;
    });
    ASSERT_TRUE(session.release_decoder());
    recorder.wait_for([&](const Recorded& r) { return r.statuses.size() >= paused.statuses.size() + 2; });
}

TEST(Session, AudioOnlyFileFailsToOpenAndStartsNoThread) {
    const auto threads = thread_count();
    const auto live = live_sessions();
    auto session = Session::open_impl(fixture("audio_only_44k_stereo.m4a").string(), PixelFormat::Rgba, true);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), StrandelError::open("no video stream found"));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(live_sessions(), live);
}

// Anything but a regular file is refused at once, before a thread starts: a pipe or a device has
// no start to go back to, so the picture and the sound would each take other parts of one
// stream, and a FIFO would hold the open until a writer came.
TEST(Session, APipeADeviceOrAFolderFailsToOpenAtOnceAndStartsNoThread) {
    test_support::TempDir dir;
    const auto fifo = dir / "clip.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& input : {fifo, std::filesystem::path("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(input.string());
        const auto live = live_sessions();
        struct Outcome {
            std::optional<StrandelError> error;  // none when it opened
            bool threads_unchanged = false;
        };
        // Opened on a thread of its own, so that an open waiting for a writer is seen and ended.
        auto opening = std::async(std::launch::async, [&input] {
            const auto threads = thread_count();
            auto session = Session::open_impl(input.string(), PixelFormat::Rgba, true);
            return Outcome{session ? std::nullopt : std::optional(session.error()), thread_count() == threads};
        });
        if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waited for a writer";
            const int writer = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // comes and goes
            if (writer >= 0) ::close(writer);
        }
        const Outcome outcome = opening.get();
        if (outcome.error) {
            EXPECT_EQ(outcome.error->kind, StrandelError::Kind::Open);
            EXPECT_EQ(outcome.error->text, "not a regular file");
        } else {
            ADD_FAILURE() << "opened";
        }
        EXPECT_TRUE(outcome.threads_unchanged);
        EXPECT_EQ(live_sessions(), live);
    }
    // Nobody holds the FIFO open for reading.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(writer < 0 ? errno : 0, ENXIO);
    if (writer >= 0) ::close(writer);
}

TEST(Session, PlaysEveryFrameOnceInOrderThenReportsTheEnd) {
    const auto live = live_sessions();
    Recorder replaced;  // recorders outlive the session that calls them
    Recorder recorder;
    Session session = open_silent("hap_64x48.mov");
    EXPECT_EQ(live_sessions(), live + 1);
    replaced.install(session);
    recorder.install(session);  // the first frame callback is released unused
    ASSERT_TRUE(session.play());

    const Recorded r = recorder.wait_for(at_end);
    ASSERT_TRUE(at_end(r));
    ASSERT_EQ(r.frame_pts.size(), 25u);
    for (std::size_t i = 0; i < r.frame_pts.size(); ++i) EXPECT_DOUBLE_EQ(r.frame_pts[i], i / 25.0);
    EXPECT_DOUBLE_EQ(r.statuses.back().second.duration, 1.0);
    EXPECT_TRUE(replaced.snapshot().frame_pts.empty());
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(session.counters()->decoded_frames.load(), 25u);
    EXPECT_EQ(session.counters()->decoded_pending.load(), 0u);
}

TEST(Session, DroppingMidPlaybackJoinsTheThreadPromptly) {
    const auto threads = thread_count();
    const auto live = live_sessions();
    {
        Recorder recorder;
        Session session = open_silent("h264_320x240_2s_sound.mp4");
        recorder.install(session);
        ASSERT_TRUE(session.play());
        recorder.wait_for([](const Recorded& r) { return r.frame_pts.size() >= 5; });
        const auto before_drop = Clock::now();
        { Session dropped = std::move(session); }
        EXPECT_LT(Clock::now() - before_drop, std::chrono::seconds(2));
        EXPECT_EQ(live_sessions(), live);
        const auto frames = recorder.snapshot().frame_pts.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(recorder.snapshot().frame_pts.size(), frames);  // nothing after the drop
    }
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(live_sessions(), live);
}

// A paused session that released its decoder holds its position, and Play goes on from the
// frame after the last one presented: every frame comes once, in order, to the end. The H.264
// clip has one key frame, so the reopened decoder starts before the position and skips ahead.
TEST(Session, ReleasingTheDecoderWhilePausedKeepsThePositionAndResumesWithTheNextFrame) {
    for (const std::string clip : {"hap_64x48.mov", "h264_64x48.mp4"}) {
        SCOPED_TRACE(clip);
        Recorder recorder;
        Session session = open_silent(clip);
        recorder.install(session);
        ASSERT_TRUE(session.play());
        recorder.wait_for([](const Recorded& r) { return r.frame_pts.size() >= 8; });
        ASSERT_TRUE(session.pause());
        const auto paused = recorder.wait_for([](const Recorded& r) {
            return r.statuses.size() >= 2 && !r.statuses.back().second.playing &&
                   !r.statuses[r.statuses.size() - 2].second.playing;
        });
        ASSERT_FALSE(paused.statuses.back().second.playing);
        const double position = paused.statuses.back().second.current_time;
        const auto threads_before = thread_count();
        ASSERT_TRUE(session.release_decoder());
        const auto released = recorder.wait_for([&](const Recorded& r) {
            return r.statuses.size() >= paused.statuses.size() + 3;
        });
        for (std::size_t i = paused.statuses.size(); i < released.statuses.size(); ++i)
            EXPECT_EQ(released.statuses[i].second, (SessionStatus{position, 1.0, false}));
        EXPECT_EQ(released.frame_pts.size(), paused.frame_pts.size()) << "nothing is presented while released";
        if (clip.starts_with("h264")) {
            EXPECT_LT(thread_count(), threads_before) << "the decoder's threads are gone";
        }

        ASSERT_TRUE(session.play());
        const Recorded r = recorder.wait_for(at_end);
        ASSERT_TRUE(at_end(r));
        ASSERT_EQ(r.frame_pts.size(), 25u);
        for (std::size_t i = 0; i < r.frame_pts.size(); ++i) EXPECT_DOUBLE_EQ(r.frame_pts[i], i / 25.0) << i;
        EXPECT_TRUE(r.errors.empty());
    }
}

// A released session goes on with the file it opened, whatever became of that file's name while
// it was paused: deleted, renamed away, or taken by another file renamed into its place (the way
// an encoder puts its output where the old version was).
TEST(Session, AReleasedSessionResumesOnTheFileItOpenedWhateverBecameOfItsName) {
    enum class Change { Deleted, RenamedAway, Replaced };
    struct Case {
        const char* clip;
        const char* other;  // what replaces it
    } cases[] = {{"hap_64x48.mov", "hap_320x240_2s_sound.mov"}, {"h264_64x48.mp4", "h264_320x240_2s_sound.mp4"}};
    for (const Case& c : cases) {
        for (const Change change : {Change::Deleted, Change::RenamedAway, Change::Replaced}) {
            SCOPED_TRACE(std::string(c.clip) + " change " + std::to_string(static_cast<int>(change)));
            test_support::TempDir dir;
            const auto extension = std::filesystem::path(c.clip).extension().string();
            const auto path = dir / ("clip" + extension);
            std::filesystem::copy_file(fixture(c.clip), path);
            const std::vector<SeenFrame> expected = frames_of(path);
            ASSERT_EQ(expected.size(), 25u);

            Recorder recorder(true);
            Session session = open_silent_at(path);
            recorder.install(session);
            play_pause_and_release(session, recorder, 8);
            switch (change) {
                case Change::Deleted:
                    std::filesystem::remove(path);
                    break;
                case Change::RenamedAway:
                    std::filesystem::rename(path, dir / ("moved" + extension));
                    break;
                case Change::Replaced:
                    std::filesystem::copy_file(fixture(c.other), dir / ("new" + extension));
                    std::filesystem::rename(dir / ("new" + extension), path);
                    break;
            }

            ASSERT_TRUE(session.play());
            const Recorded r = recorder.wait_for(at_end);
            ASSERT_TRUE(at_end(r));
            expect_same_frames(r.frames, expected);
            EXPECT_TRUE(r.errors.empty()) << r.errors.front().display();
            EXPECT_DOUBLE_EQ(r.statuses.back().second.duration, 1.0);
        }
    }
}

// Released after every `period` frames presented, a CpuSource goes on with the frame after the
// last one presented: the frames come as an uninterrupted run gives them, none missing, none
// twice, in order. The loop is played out as it runs: a few frames decoded ahead, the
// front one presented, and the ones ahead dropped at the release. The clips are the containers
// whose seeks land between key frames or whose pictures come reordered, and a raw H.264 stream
// with B-frames, whose frames carry no times.
TEST(CpuSource, AfterEachReleaseTheFramesGoOnAsAnUninterruptedRunGivesThem) {
    for (const std::string clip : {"hap_64x48.mov", "resume_h264.mp4", "resume_h264.mkv", "resume_h264.ts",
                                   "resume_mpeg2.mpg", "resume_mpeg2.mxf", "resume_mpeg2.mov", "resume_mpeg4.avi",
                                   "resume_prores.mov", "resume_h264_raw.h264"}) {
        const std::vector<SeenFrame> expected = frames_of(fixture(clip));
        ASSERT_GE(expected.size(), 25u) << clip;
        for (std::size_t i = 1; i < expected.size(); ++i)
            ASSERT_LT(expected[i - 1].pts, expected[i].pts) << clip << ": the uninterrupted run is out of order at " << i;
        for (const std::size_t period : {1u, 4u}) {
            SCOPED_TRACE(clip + " released every " + std::to_string(period) + " frames");
            auto shared = std::make_shared<SessionShared>();
            std::vector<SeenFrame> presented;
            shared->frame_slot.install([&](VideoFrame& frame) { presented.push_back(seen(frame)); });
            constexpr auto threads = ffmpeg::DecoderThreads::Playback;
            auto decoder = FfmpegDecoder::open_inner(fixture(clip).string(), PixelFormat::Rgba, threads);
            ASSERT_TRUE(decoder);
            auto reopen = [file = decoder->file()] { return FfmpegDecoder::open_file(file, PixelFormat::Rgba, threads); };
            CpuSource source(shared, std::move(*decoder), reopen);

            std::deque<VideoFrame> ahead;
            bool ended = false;
            for (std::size_t steps = 0; steps < 4 * expected.size(); ++steps) {
                while (!ended && ahead.size() < SessionLoop::max_queued_frames) {
                    SourceStep step = source.next_step(false);
                    if (auto* frame = std::get_if<VideoFrame>(&step)) {
                        ahead.push_back(std::move(*frame));
                    } else {
                        if (std::holds_alternative<SourceDropped>(step)) continue;
                        ASSERT_TRUE(std::holds_alternative<SourceEnded>(step))
                            << std::get<StrandelError>(step).display();
                        ended = true;
                    }
                }
                if (ahead.empty()) break;
                source.present(std::move(ahead.front()));
                ahead.pop_front();
                if (presented.size() % period == 0) {
                    ahead.clear();
                    ended = false;  // decoded again after the release
                    source.release();
                }
            }
            expect_same_frames(presented, expected);
        }
    }
}

// The same through a whole session, paused and released four times on its way: the clips whose
// seeks land between key frames (a program stream) or reorder pictures (AVI with B-frames).
TEST(Session, FourReleasesWhilePausedLoseNoFrameAndReorderNone) {
    for (const std::string clip : {"resume_mpeg2.mpg", "resume_mpeg4.avi"}) {
        SCOPED_TRACE(clip);
        const std::vector<SeenFrame> expected = frames_of(fixture(clip));
        ASSERT_EQ(expected.size(), 75u);
        Recorder recorder(true);
        Session session = open_silent(clip);
        recorder.install(session);
        for (const std::size_t frames : {10u, 25u, 40u, 55u}) play_pause_and_release(session, recorder, frames);
        ASSERT_TRUE(session.play());
        const Recorded r = recorder.wait_for(at_end);
        ASSERT_TRUE(at_end(r));
        expect_same_frames(r.frames, expected);
        EXPECT_TRUE(r.errors.empty()) << r.errors.front().display();
    }
}

// A seek made while released lands where it would have: the next Play starts at its target.
TEST(Session, ASeekAfterReleasingTheDecoderStartsPlayAtItsTarget) {
    Recorder recorder;
    Session session = open_silent("hap_64x48.mov");
    recorder.install(session);
    ASSERT_TRUE(session.play());
    recorder.wait_for([](const Recorded& r) { return r.frame_pts.size() >= 3; });
    ASSERT_TRUE(session.pause());
    ASSERT_TRUE(session.release_decoder());
    ASSERT_TRUE(session.seek(0.4));
    recorder.wait_for([](const Recorded& r) {
        return !r.statuses.empty() && r.statuses.back().second == SessionStatus{0.4, 1.0, false};
    });
    const std::size_t before = recorder.snapshot().frame_pts.size();
    ASSERT_TRUE(session.play());
    const Recorded r = recorder.wait_for(at_end);
    ASSERT_TRUE(at_end(r));
    ASSERT_GT(r.frame_pts.size(), before);
    EXPECT_DOUBLE_EQ(r.frame_pts[before], 0.4);
    EXPECT_DOUBLE_EQ(r.frame_pts.back(), 24 / 25.0);
}

TEST(Session, ThreadThatCannotStartItsDecoderEndsAndRefusesCommands) {
    const auto threads = thread_count();
    const auto live = live_sessions();
    SessionSetup setup;
    setup.path = fixture("hap_64x48.mov").string();
    setup.make_source = [](std::shared_ptr<SessionShared>) -> Result<std::unique_ptr<VideoSource>> {
        return fail(StrandelError::open("gone"));
    };
    testing::internal::CaptureStderr();
    auto opened = open_session(std::move(setup));
    ASSERT_TRUE(opened);
    Session session = std::move(*opened);

    VoidResult played = ok();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((played = session.play()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string written = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), StrandelError::decode("session thread has stopped"));
    EXPECT_NE(written.find("strandel: the session thread could not start its decoder, so no frame will ever be "
                           "delivered for this session: failed to open input: gone"),
              std::string::npos);

    std::vector<StrandelError> errors;
    session.backend().on_error([&](const StrandelError& e) { errors.push_back(e); });
    EXPECT_EQ(errors, std::vector<StrandelError>{StrandelError::open("gone")});
    session.backend().on_status([](const SessionStatus&) {});  // installing still succeeds

    const auto before_drop = Clock::now();
    { Session dropped = std::move(session); }
    EXPECT_LT(Clock::now() - before_drop, std::chrono::seconds(1));
    EXPECT_EQ(live_sessions(), live);
    EXPECT_EQ(thread_count(), threads);
}

TEST(Session, DamagedPacketsAreSkippedAndPlaybackGoesOnToTheEnd) {
    struct Case {
        const char* clip;
        std::size_t frames;  // in the clip
        double last_pts;     // of its last frame
    } cases[] = {
        {"hap_corrupt_64x48.mov", 25, 0.96},
        {"h264_corrupt_320x240_2s.mp4", 48, 47.0 / 24.0},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Recorder recorder;
        {
            Session session = open_silent(c.clip);
            recorder.install(session);
            ASSERT_TRUE(session.play());
            const Recorded r = recorder.wait_for(at_end);
            ASSERT_TRUE(at_end(r)) << c.clip;
        }
        const std::string written = testing::internal::GetCapturedStderr();
        const Recorded r = recorder.snapshot();
        EXPECT_TRUE(r.errors.empty()) << c.clip << ": " << (r.errors.empty() ? "" : r.errors.front().display());
        // A damaged packet costs its own picture (and, for H.264, pictures that refer to it),
        // never the rest of the clip.
        ASSERT_FALSE(r.frame_pts.empty()) << c.clip;
        EXPECT_GE(r.frame_pts.size(), c.frames * 3 / 4) << c.clip;
        EXPECT_LT(r.frame_pts.size(), c.frames + 1) << c.clip;
        EXPECT_NEAR(r.frame_pts.back(), c.last_pts, 1e-6) << c.clip;
        EXPECT_EQ(written.find("decoder failed during playback"), std::string::npos) << c.clip << "\n" << written;
    }
}

// Records the commands that reach a backend.
class CommandLog final : public PlaybackBackend {
public:
    std::vector<Command> sent;
    VoidResult play() override { return note(command::Play{}); }
    VoidResult pause() override { return note(command::Pause{}); }
    VoidResult seek(double seconds) override { return note(command::Seek{seconds}); }
    VoidResult set_volume(float volume) override { return note(command::SetVolume{volume}); }
    VoidResult set_muted(bool muted) override { return note(command::SetMuted{muted}); }
    VoidResult set_looping(bool looping) override { return note(command::SetLooping{looping}); }
    void on_frame(FrameCallback) override {}
    void on_status(StatusCallback) override {}
    void on_error(ErrorCallback) override {}
    std::shared_ptr<ResourceCounters> resource_counters() override { return nullptr; }

private:
    VoidResult note(Command command) {
        sent.push_back(command);
        return ok();
    }
};

TEST(Session, SeekTargetsAndVolumesAreCheckedBeforeTheyReachTheEngine) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct SeekCase {
        double target;
        std::optional<double> sent;  // none: refused
    } seeks[] = {{2.5, 2.5}, {0.0, 0.0}, {-1.0, 0.0}, {-0.0, 0.0}, {-inf, std::nullopt}, {inf, std::nullopt},
                 {nan, std::nullopt}};
    struct VolumeCase {
        float volume;
        std::optional<float> sent;
    } volumes[] = {{0.5f, 0.5f},
                   {1.7f, 1.0f},
                   {-0.2f, 0.0f},
                   {std::numeric_limits<float>::infinity(), 1.0f},
                   {-std::numeric_limits<float>::infinity(), 0.0f},
                   {std::numeric_limits<float>::quiet_NaN(), std::nullopt}};

    auto owned = std::make_unique<CommandLog>();
    CommandLog& log = *owned;
    Session session = Session::from_backend(std::move(owned));
    for (const SeekCase& c : seeks) {
        log.sent.clear();
        const VoidResult result = session.seek(c.target);
        EXPECT_EQ(result.has_value(), c.sent.has_value()) << c.target;
        if (!c.sent) {
            EXPECT_TRUE(log.sent.empty()) << c.target;
            continue;
        }
        ASSERT_EQ(log.sent.size(), 1u) << c.target;
        const double sent = std::get<command::Seek>(log.sent.front()).seconds;
        EXPECT_EQ(sent, *c.sent) << c.target;
        EXPECT_FALSE(std::signbit(sent)) << c.target;
    }
    for (const VolumeCase& c : volumes) {
        log.sent.clear();
        const VoidResult result = session.set_volume(c.volume);
        EXPECT_EQ(result.has_value(), c.sent.has_value()) << c.volume;
        if (!c.sent) {
            EXPECT_TRUE(log.sent.empty()) << c.volume;
            continue;
        }
        ASSERT_EQ(log.sent.size(), 1u) << c.volume;
        EXPECT_EQ(std::get<command::SetVolume>(log.sent.front()).volume, *c.sent) << c.volume;
    }
}

TEST(Session, LiveSessionsNeverGoesBelowZero) {
    const auto live = live_sessions();
    process_counters().live_sessions.store(0);
    {
        Session session = open_silent("hap_64x48.mov");
        process_counters().live_sessions.store(0);  // as if counted elsewhere already
    }
    EXPECT_EQ(live_sessions(), 0u);
    process_counters().live_sessions.store(live);
}

TEST(Session, StartupTraceFollowsTheSessionThroughItsLife) {
    ::setenv("STRANDEL_TRACE_STARTUP", "yes", 1);
    // The switch is decided once per process; ctest runs each test in a process of its own.
    if (!startup_trace_enabled()) GTEST_SKIP() << "the trace switch was decided off earlier in this process";
    testing::internal::CaptureStderr();
    {
        Recorder recorder;
        Session session = open_silent("hap_64x48.mov");
        recorder.install(session);
        ASSERT_TRUE(session.play());
        recorder.wait_for([](const Recorded& r) { return !r.frame_pts.empty(); });
    }
    const std::string written = testing::internal::GetCapturedStderr();
    for (const char* event : {"spawning the session thread for ", "session thread started", "decoder built",
                              "entering the session loop", "first frame decoded",
                              "first frame presented, so a consumer drawing now has something to take",
                              "the session loop ended: a Stop command arrived -- iterations="})
        EXPECT_NE(written.find(event), std::string::npos) << event << "\n" << written;
    EXPECT_EQ(written.find("opening the audio track"), std::string::npos);  // this setup plays without sound
}

TEST(Session, UnknownDurationIsReportedAsZero) {
    EXPECT_EQ(session_duration(AV_NOPTS_VALUE), 0.0);
    EXPECT_EQ(session_duration(-5), 0.0);
    EXPECT_EQ(session_duration(2'500'000), 2.5);

    Recorder recorder;
    Session session = open_silent("h264_size_change.h264");  // a raw stream knows no duration
    recorder.install(session);
    const Recorded r = recorder.wait_for([](const Recorded& r) { return !r.statuses.empty(); });
    ASSERT_FALSE(r.statuses.empty());
    EXPECT_EQ(r.statuses.front().second.duration, 0.0);
}

}  // namespace
}  // namespace strandel
