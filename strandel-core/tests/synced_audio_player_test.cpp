// The synchronised audio player on the in-memory audio library (whose render callback never
// runs unless a test runs it, so the audio clock stands still) and fake time.
#include "synced_audio_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "doubles/fake_audio_backend.h"
#include "doubles/fake_time_source.h"
#include "support/fixtures.h"

namespace strandel {
namespace {

using audio_backend::ConfigRange;
using audio_backend::FakeAudioHost;
using audio_backend::FakeDeviceSpec;
using audio_backend::StreamConfig;

TEST(DriftController, StepTable) {
    struct Case {
        const char* what;
        double integral, ratio;  // state before the step
        double drift, dt;
        std::uint32_t rate;
        double integral_after, raw, ratio_after;
        std::int32_t delta;
        std::uint32_t interval;
    };
    const double r0 = (0.999 - 0.15) / 0.85;  // smooths to 0.999 with raw 1
    const Case cases[] = {
        {"no drift", 0, 1, 0.0, 0.1, 48000, 0, 1.0, 1.0, 0, 4800},
        {"dead band: only the integral acts", 0, 1, 0.004, 0.1, 48000, 0.0004, 1 - 0.01 * 0.0004,
         0.85 + 0.15 * (1 - 0.01 * 0.0004), 0, 4800},
        {"at the dead band's edge P acts", 0, 1, 0.005, 0.1, 48000, 0.0005, 1 - (0.0005 + 0.01 * 0.0005),
         0.85 + 0.15 * (1 - (0.0005 + 0.01 * 0.0005)), 0, 4800},
        {"sound ahead: clamped to 0.99", 0, 1, 0.1, 0.1, 48000, 0.01, 0.99, 0.9985, 7, 4800},
        {"sound behind: clamped to 1.01", 0, 1, -0.1, 0.1, 48000, -0.01, 1.01, 1.0015, -7, 4800},
        {"integral stops at its bound", 0.011, 1, 1.0, 1.0, 48000, 0.012, 0.99, 0.9985, 7, 4800},
        {"integral stops at its lower bound", -0.011, 1, -1.0, 1.0, 48000, -0.012, 1.01, 1.0015, -7, 4800},
        {"smoothed 0.999 gives +5", 0, r0, 0.0, 0.1, 48000, 0, 1.0, 0.999, 5, 4800},
        {"interval at 44.1 kHz", 0, 1, 0.1, 0.1, 44100, 0.01, 0.99, 0.9985, 7, 4410},
    };
    for (const Case& c : cases) {
        DriftController controller;
        controller.integral = c.integral;
        controller.ratio = c.ratio;
        const auto step = controller.step(c.drift, c.dt, c.rate);
        EXPECT_NEAR(controller.integral, c.integral_after, 1e-12) << c.what;
        EXPECT_NEAR(step.raw, c.raw, 1e-12) << c.what;
        EXPECT_NEAR(controller.ratio, c.ratio_after, 1e-12) << c.what;
        EXPECT_EQ(step.delta, c.delta) << c.what;
        EXPECT_EQ(step.interval, c.interval) << c.what;
    }
}

TEST(DriftController, IntegralStaysBoundedHoweverLongTheDrift) {
    DriftController controller;
    for (int i = 0; i < 10000; ++i) {
        controller.step(0.3, 0.05, 48000);
        ASSERT_LE(controller.integral, 0.012);
    }
    EXPECT_DOUBLE_EQ(controller.integral, 0.012);
    controller.step(-0.3, 0.01, 48000);  // and it comes straight back from the bound
    EXPECT_NEAR(controller.integral, 0.009, 1e-12);
}

AudioDecoder open_audio(const std::string& name) {
    auto decoder = AudioDecoder::open(test_support::fixture(name).string());
    if (!decoder || !*decoder) {
        ADD_FAILURE() << name << ": " << (decoder ? "no audio stream" : decoder.error().display());
        std::abort();
    }
    return std::move(**decoder);
}

FakeDeviceSpec default_only(StreamConfig config) {
    return FakeDeviceSpec{true, std::nullopt, config, std::nullopt};
}

class PlayerOnFakes : public testing::Test {
protected:
    std::unique_ptr<SyncedAudioPlayer> make_player(const std::string& clip, FakeDeviceSpec spec) {
        host = std::make_unique<FakeAudioHost>(std::move(spec));
        auto player = SyncedAudioPlayer::new_on(open_audio(clip), counters, *host, time);
        EXPECT_TRUE(player.has_value()) << (player ? "" : player.error().display());
        return player ? std::move(*player) : nullptr;
    }

    std::shared_ptr<FakeTimeSource> time = std::make_shared<FakeTimeSource>();
    std::shared_ptr<ResourceCounters> counters = std::make_shared<ResourceCounters>();
    std::unique_ptr<FakeAudioHost> host;
};

TEST_F(PlayerOnFakes, RetargetsTheDecoderToTheDevice) {
    struct Case {
        const char* clip;
        FakeDeviceSpec device;
        StreamConfig target;
    };
    const Case cases[] = {
        {"audio_only_44k_stereo.m4a", default_only({2, 48000}), {2, 48000}},
        {"audio_only_48k_mono.wav", default_only({2, 48000}), {2, 48000}},
        {"audio_only_48k_mono.wav", FakeDeviceSpec{true, std::vector<ConfigRange>{{1, 8000, 96000}}, std::nullopt, {}},
         {1, 48000}},
    };
    for (const Case& c : cases) {
        auto player = make_player(c.clip, c.device);
        ASSERT_TRUE(player) << c.clip;
        EXPECT_EQ(player->decoder().target_sample_rate(), c.target.sample_rate) << c.clip;
        EXPECT_EQ(player->decoder().target_channels(), c.target.channels) << c.clip;
        // Every chunk comes at the device's format: the whole one-second clip queues as one
        // second of whole frames, and the stream ends with false.
        int pumps = 0;
        for (;;) {
            auto pumped = player->pump(0.0);
            ASSERT_TRUE(pumped.has_value()) << pumped.error().display();
            if (!*pumped) break;
            ASSERT_LT(++pumps, 1000);
            ASSERT_EQ(player->output().ring_length() % c.target.channels, 0u);
        }
        EXPECT_NEAR(player->buffered_seconds(), 1.0, 0.03) << c.clip;  // AAC adds a little priming
    }
}

TEST_F(PlayerOnFakes, VolumeIsClampedAndMuteStored) {
    auto player = make_player("audio_only_48k_mono.wav", default_only({2, 48000}));
    ASSERT_TRUE(player);
    const std::pair<float, float> cases[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.4f, 0.4f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
    for (const auto& [asked, stored] : cases) {
        player->set_volume(asked);
        EXPECT_EQ(player->output().volume().load(), stored) << asked;
    }
    player->set_muted(true);
    EXPECT_TRUE(player->output().muted().load());
    player->set_muted(false);
    EXPECT_FALSE(player->output().muted().load());
}

TEST_F(PlayerOnFakes, FrozenAudioClockCausesOneReseekAfterThreeSeconds) {
    auto player = make_player("hap_320x240_2s_sound.mov", default_only({2, 48000}));
    ASSERT_TRUE(player);
    const double video = 0.15;  // within the drift that the controller is left to correct
    // Pumps at 0, 1, 2 and 2.9 s: the clock has not moved, but not yet for 3 s.
    for (const double step : {0.0, 1.0, 1.0, 0.9}) {
        time->advance_seconds(step);
        ASSERT_EQ(player->pump(video).value(), true);
        ASSERT_EQ(player->output().clock()->frames(), 0u);
    }
    const std::size_t queued_before = player->output().ring_length();
    EXPECT_LT(player->controller().integral, 0.0);  // the queued sound lags the video

    time->advance_seconds(0.1);  // 3 s without movement: re-seek to the video, then pump afresh
    ASSERT_EQ(player->pump(video).value(), true);
    EXPECT_EQ(player->output().clock()->frames(), 7200u);
    EXPECT_GT(player->output().ring_length(), 0u);
    EXPECT_LT(player->output().ring_length(), queued_before / 2);  // the ring was cleared: one chunk
    EXPECT_EQ(player->controller().integral, 0.0);
    EXPECT_EQ(player->controller().ratio, 1.0);
    EXPECT_FALSE(player->output().started()->load());

    // The clock stands still at the new position, but for less than 3 s again: no re-seek.
    std::size_t queued = player->output().ring_length();
    for (int i = 0; i < 5; ++i) {
        time->advance_seconds(0.5);
        ASSERT_EQ(player->pump(video).value(), true);
        ASSERT_GT(player->output().ring_length(), queued);
        queued = player->output().ring_length();
    }
    EXPECT_EQ(player->output().clock()->frames(), 7200u);
}

TEST_F(PlayerOnFakes, SoundFarOutOfStepForHalfASecondIsReseekedToTheVideo) {
    // Nothing is rendered, so the sound heard stands at its start while the video moves on; the
    // drift is minus the video position.
    struct Pump {
        double after;  // seconds since the previous pump
        double video;
        bool reseeks;
    };
    struct Case {
        const char* what;
        std::vector<Pump> pumps;
    };
    const Case cases[] = {
        {"beyond the limit for the hold time", {{0.0, 0.3, false}, {0.25, 0.3, false}, {0.25, 0.3, true}}},
        {"within the limit", {{0.0, 0.15, false}, {0.5, 0.15, false}, {0.5, 0.15, false}}},
        {"back within the limit restarts the hold",
         {{0.0, 0.3, false}, {0.3, 0.0, false}, {0.3, 0.3, false}, {0.3, 0.3, false}, {0.3, 0.3, true}}},
    };
    for (const Case& c : cases) {
        auto player = make_player("hap_320x240_2s_sound.mov", default_only({2, 48000}));
        ASSERT_TRUE(player);
        for (std::size_t i = 0; i < c.pumps.size(); ++i) {
            const Pump& p = c.pumps[i];
            time->advance_seconds(p.after);
            const std::size_t queued = player->output().ring_length();
            ASSERT_EQ(player->pump(p.video).value(), true);
            const bool reseeked = player->output().ring_length() < queued;  // the ring was cleared
            EXPECT_EQ(reseeked, p.reseeks) << c.what << ", pump " << i;
            if (p.reseeks) {
                EXPECT_EQ(player->output().clock()->frames(), static_cast<std::uint64_t>(p.video * 48000));
                EXPECT_EQ(player->controller().integral, 0.0);
            }
        }
    }
}

TEST_F(PlayerOnFakes, ProbeLineCadenceFollowsTheVariable) {
    struct Case {
        std::optional<const char*> value;
        std::size_t lines;
    };
    const Case cases[] = {{std::nullopt, 0}, {"", 3}, {"0", 3}, {"1", 3}};
    for (const Case& c : cases) {
        const std::string label = c.value ? std::string("\"") + *c.value + "\"" : "unset";
        if (c.value) ::setenv("STRANDEL_SYNC_PROBE", *c.value, 1);
        else ::unsetenv("STRANDEL_SYNC_PROBE");
        auto player = make_player("hap_320x240_2s_sound.mov", default_only({2, 48000}));
        ::unsetenv("STRANDEL_SYNC_PROBE");
        ASSERT_TRUE(player);

        testing::internal::CaptureStderr();
        // Lines at the first pump, then at most one a second: at 0, 1.0 and 2.5 s.
        for (const double step : {0.0, 0.5, 0.5, 0.2, 1.3}) {
            time->advance_seconds(step);
            ASSERT_TRUE(player->pump(0.0).has_value());
        }
        std::istringstream written(testing::internal::GetCapturedStderr());
        std::vector<std::string> lines;
        for (std::string line; std::getline(written, line);)
            if (line.rfind("sync-probe ", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines.size(), c.lines) << label;
        if (!lines.empty()) {
            EXPECT_EQ(lines[0],
                      "sync-probe played=   0.000 timeline=   0.000 drift= +0.0000 ratio=1.000000 "
                      "sample_delta=   +0 buffered=0.000 underruns=0")
                << label;
        }
    }
}

// Seconds into `samples` (interleaved stereo at 48 kHz) of the first one that is not silent.
std::optional<double> first_sound(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 1e-3f) return static_cast<double>(i / 2) / 48000.0;
    return std::nullopt;
}

// A sound track that starts 2 s after the picture is queued behind silence until its first
// sample's time, counted from where it plays from (the start, or a seek's target); from a point
// after its start it plays at once, from a chunk at or just before that point.
TEST_F(PlayerOnFakes, ASoundThatStartsLaterIsQueuedBehindSilenceUntilItsTime) {
    struct Clip {
        const char* name;
        double tolerance;  // seconds: AAC's first chunk (its encoder's delay) is not all silence
    };
    for (const Clip clip : {Clip{"late_sound_2s.mp4", 1024 / 48000.0}, Clip{"late_sound_2s.mov", 1e-3},
                            Clip{"late_sound_2s.mkv", 1e-3}}) {
        for (const double from : {0.0, 1.0, 3.0}) {
            SCOPED_TRACE(std::string(clip.name) + " from " + std::to_string(from) + " s");
            auto player = make_player(clip.name, default_only({2, 48000}));
            ASSERT_TRUE(player);
            if (from > 0.0) {
                ASSERT_TRUE(player->seek(from));
            }
            const double silence = std::max(2.0 - from, 0.0);
            int pumps = 0;
            while (player->buffered_seconds() < silence + 0.5) {
                ASSERT_TRUE(player->pump(from).value());
                ASSERT_LT(++pumps, 1000);
            }
            EXPECT_NEAR(player->heard_seconds(), from, 0.1);  // nothing played yet; FLAC chunks are 96 ms
            const auto rendered = host->last_stream()->render(player->output().ring_length());
            ASSERT_TRUE(rendered);
            const std::optional<double> sound = first_sound(*rendered);
            ASSERT_TRUE(sound) << "nothing but silence";
            EXPECT_NEAR(*sound, silence, clip.tolerance);
        }
    }
}

TEST_F(PlayerOnFakes, RenderedSoundMovesThePlayedPosition) {
    auto player = make_player("hap_320x240_2s_sound.mov", default_only({2, 48000}));
    ASSERT_TRUE(player);
    while (player->buffered_seconds() < 0.5) ASSERT_TRUE(player->pump(0.0).value());
    const double buffered = player->buffered_seconds();
    ASSERT_TRUE(host->last_stream()->render(4800).has_value());  // 50 ms of stereo
    EXPECT_EQ(player->output().clock()->frames(), 2400u);
    EXPECT_NEAR(player->buffered_seconds(), buffered - 0.05, 1e-9);
    EXPECT_TRUE(player->output().started()->load());
}

}  // namespace
}  // namespace strandel
