// The audio output: configuration choice and render arithmetic on the in-memory audio library,
// the ring, and the exact samples written through SDL's disk driver.
#include "audio_output.h"
#include "doubles/fake_audio_backend.h"
#include "audio_output/sample_ring.h"
#include "resource_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <thread>

#include "support/fixtures.h"

namespace strandel {
namespace {

using audio_backend::ConfigRange;
using audio_backend::FakeAudioHost;
using audio_backend::FakeDeviceSpec;
using audio_backend::StreamConfig;

// Drives the audio output on a fake host and on SDL's disk driver, and checks which configuration
// it opens, what it renders and how its clock, flag and counters move. With the fake, the test
// plays the device's part: push_samples fills the ring and stream->render(n) asks for n samples,
// so each step is repeatable. With the disk driver, SDL calls back on its own thread, so tests
// poll until the ring is empty and close the output before reading the file. Ring length, level,
// underruns and the gauge count samples, whereas the clock counts whole frames.
std::unique_ptr<AudioOutput> open_fake(FakeAudioHost& host, std::uint32_t rate, std::uint16_t channels,
                                       std::shared_ptr<ResourceCounters> counters = nullptr) {
    auto output = AudioOutput::open_on(host, rate, channels, std::move(counters));
    EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().text);
    // A failure is recorded but does not stop the test, so callers get null and have to check
    // before using the output.
    return output ? std::move(*output) : nullptr;
}

TEST(AudioOutputConfig, ChoiceTable) {
    // Channel count, then lowest and highest rate, both ends included.
    const std::vector<ConfigRange> stereo_range{{2, 44100, 96000}};
    struct Case {
        const char* what;
        // Empty means that listing the ranges fails, which is a different case from a list in
        // which nothing matches.
        std::optional<std::vector<ConfigRange>> ranges;
        std::optional<StreamConfig> default_config;
        std::uint16_t channels;
        std::uint32_t rate;
        StreamConfig chosen;
    };
    // The order is the first range that holds both channels and rate, then the default, then the
    // request itself. A fallback replaces both values together: 6 channels at 48000 Hz against a
    // stereo range becomes the default 2 channels at 44100 Hz, not 2 at 48000.
    const Case cases[] = {
        {"range holds the request", stereo_range, StreamConfig{2, 44100}, 2, 48000, {2, 48000}},
        {"rate at the range's edge", stereo_range, StreamConfig{2, 44100}, 2, 96000, {2, 96000}},
        {"6 channels match no range: default", stereo_range, StreamConfig{2, 44100}, 6, 48000, {2, 44100}},
        {"rate outside every range: default", stereo_range, StreamConfig{2, 44100}, 2, 192000, {2, 44100}},
        {"first matching range wins over default", std::vector<ConfigRange>{{1, 8000, 8000}, {6, 8000, 192000}},
         StreamConfig{2, 48000}, 6, 22050, {6, 22050}},
        {"list fails: default", std::nullopt, StreamConfig{2, 48000}, 1, 44100, {2, 48000}},
        {"no match, no default: as asked", stereo_range, std::nullopt, 6, 48000, {6, 48000}},
        {"both fail: as asked", std::nullopt, std::nullopt, 1, 22050, {1, 22050}},
    };
    for (const Case& c : cases) {
        FakeAudioHost host(FakeDeviceSpec{true, c.ranges, c.default_config, std::nullopt});
        auto output = open_fake(host, c.rate, c.channels);
        ASSERT_TRUE(output) << c.what;
        EXPECT_EQ(output->channels(), c.chosen.channels) << c.what;
        EXPECT_EQ(output->sample_rate(), c.chosen.sample_rate) << c.what;
        EXPECT_EQ(host.last_stream()->config(), c.chosen) << c.what;
        // The clock must use the chosen rate, not the requested one. If 48000 was asked for and
        // 44100 opened, a second of sound would otherwise read as 44100 / 48000, about 0.92
        // seconds.
        EXPECT_EQ(output->clock()->sample_rate(), c.chosen.sample_rate) << c.what;
    }
}

TEST(AudioOutputOpen, FailuresAreOpenErrors) {
    FakeAudioHost no_device(FakeDeviceSpec{false, std::nullopt, std::nullopt, std::nullopt});
    auto missing = AudioOutput::open_on(no_device, 48000, 2, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), StrandelError::open("no audio output device available"));

    // This device exists but has neither ranges nor a default, so the request is used as asked and
    // the failure comes from building the stream. Its text is passed on unchanged.
    FakeAudioHost broken(FakeDeviceSpec{true, std::nullopt, std::nullopt, std::string("device busy")});
    auto unbuilt = AudioOutput::open_on(broken, 48000, 2, nullptr);
    ASSERT_FALSE(unbuilt.has_value());
    EXPECT_EQ(unbuilt.error(), StrandelError::open("device busy"));
}

TEST(AudioOutputOpen, NoSoundServerMeansNoDevice) {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below.
    const auto previous = std::getenv("PULSE_SERVER") ? std::optional<std::string>(std::getenv("PULSE_SERVER"))
                                                      : std::nullopt;
    test_support::TempDir dir;
    ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
    // The socket path lies in a fresh temporary directory, so no server can be listening there.
    auto output = AudioOutput::open_with_stats(48000, 2, nullptr);
    ::unsetenv("SDL_AUDIODRIVER");
    // The environment is put back before the assertions, since a failing ASSERT leaves the test at
    // once and later tests would inherit the dead server.
    if (previous) ::setenv("PULSE_SERVER", previous->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), StrandelError::open("no audio output device available"));
    // The failed attempt to connect must not leave a child process behind either.
    EXPECT_TRUE(test_support::child_pids().empty());
}

// Members are initialised in the order they are declared, and that order matters: the output needs
// the host and the counters, and the host has a stream to hand out only after the output was
// opened.
class FakeOutput : public testing::Test {
protected:
    FakeAudioHost host{FakeDeviceSpec{true, std::vector<ConfigRange>{{2, 8000, 96000}}, std::nullopt, std::nullopt}};
    std::shared_ptr<ResourceCounters> counters = std::make_shared<ResourceCounters>();
    std::unique_ptr<AudioOutput> output = open_fake(host, 48000, 2, counters);
    // This handle is shared, so a test can still ask about the stream after it has destroyed the
    // output.
    std::shared_ptr<audio_backend::FakeStreamControl> stream = host.last_stream();
};

TEST_F(FakeOutput, RendersVolumeMuteAndSilence) {
    // The process counters are shared with other tests, so only the difference from this starting
    // value can be checked.
    const std::uint64_t process_underruns = process_counters().audio_underrun_samples.load();
    output->push_samples(std::vector<float>{0.2f, -0.4f, 0.6f, -0.8f});
    output->volume().store(0.5f);
    EXPECT_EQ(output->level(), 4u);
    EXPECT_EQ(counters->audio_buffered_samples.load(), 4u);

    // Six samples are asked for and four are there: those four come out halved, the other two are
    // zeros and count as underruns. Four samples on 2 channels move the clock by 2 frames.
    EXPECT_EQ(stream->render(6), (std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f, 0.0f, 0.0f}));
    EXPECT_EQ(output->clock()->frames(), 2u);
    EXPECT_TRUE(output->started()->load());
    EXPECT_EQ(output->underruns(), 2u);
    EXPECT_EQ(counters->audio_underrun_samples.load(), 2u);
    EXPECT_EQ(process_counters().audio_underrun_samples.load() - process_underruns, 2u);
    EXPECT_EQ(output->level(), 0u);
    EXPECT_EQ(counters->audio_buffered_samples.load(), 0u);

    output->muted().store(true);
    output->push_samples(std::vector<float>(8, 0.9f));
    // Muted samples are taken from the ring like others and only their values become zero: 4 of
    // the 8 go, and the clock rises from 2 to 4 frames.
    EXPECT_EQ(stream->render(4), std::vector<float>(4, 0.0f));
    EXPECT_EQ(output->ring_length(), 4u);  // muting still drains, so time goes on
    EXPECT_EQ(output->clock()->frames(), 4u);
    EXPECT_EQ(output->level(), 4u);
}

TEST_F(FakeOutput, PartialFramesAndClearing) {
    output->push_samples(std::vector<float>{0.1f, 0.2f, 0.3f});
    stream->render(8);
    EXPECT_EQ(output->clock()->frames(), 1u);  // 3 samples on 2 channels: one whole frame
    EXPECT_TRUE(output->started()->load());
    // Underruns count samples, so 8 asked for less 3 taken makes 5, though only one whole frame
    // was played.
    EXPECT_EQ(output->underruns(), 5u);

    stream->render(8);  // an empty ring moves neither the clock nor the flag
    EXPECT_EQ(output->clock()->frames(), 1u);
    EXPECT_TRUE(output->started()->load());
    EXPECT_EQ(output->underruns(), 13u);

    output->push_samples(std::vector<float>(10, 0.1f));
    // Clearing must bring the gauge down with the ring, and it drops the started flag so that a
    // clock following it waits for new sound.
    output->clear_buffer();
    EXPECT_FALSE(output->started()->load());
    EXPECT_EQ(output->ring_length(), 0u);
    EXPECT_EQ(counters->audio_buffered_samples.load(), 0u);

    output->push_samples(std::vector<float>{0.7f});
    stream->render(4);  // one sample is no whole frame: taken, but nothing counted as played
    // The count is still 1, which also shows that clearing the ring does not reset the clock.
    EXPECT_EQ(output->clock()->frames(), 1u);
    EXPECT_FALSE(output->started()->load());
}

// A pause also clears the started flag: a clock that follows it waits, after the next play, until
// sound is taken again, instead of running ahead of it by up to a buffer.
TEST_F(FakeOutput, PauseStopsDrainingAndClearsStartedAndReleaseClearsTheGauge) {
    output->push_samples(std::vector<float>(8, 0.1f));
    EXPECT_TRUE(stream->render(2).has_value());
    EXPECT_TRUE(output->started()->load());
    ASSERT_TRUE(output->pause().has_value());
    EXPECT_FALSE(output->started()->load());
    // A paused stream renders nothing at all, which the fake reports as an empty optional rather
    // than as zeros.
    EXPECT_FALSE(stream->render(4).has_value());
    EXPECT_EQ(output->ring_length(), 6u);
    ASSERT_TRUE(output->play().has_value());
    // Play alone does not raise the flag; the next render that takes sound does.
    EXPECT_FALSE(output->started()->load());
    EXPECT_TRUE(stream->render(4).has_value());
    EXPECT_TRUE(output->started()->load());
    EXPECT_EQ(counters->audio_buffered_samples.load(), 2u);

    // Two samples are still queued here. The counters outlive the output, so its release has to
    // take those samples off the gauge.
    output.reset();
    EXPECT_TRUE(stream->released());
    EXPECT_EQ(counters->audio_buffered_samples.load(), 0u);
}

// Silent, the running stream plays silence and leaves the ring, the clock and the counters be;
// the flag that a clock waits on is cleared, and set again by the first sound taken after.
TEST_F(FakeOutput, ASilentOutputPlaysSilenceAndTakesNothing) {
    output->push_samples(std::vector<float>(8, 0.1f));
    EXPECT_TRUE(stream->render(2).has_value());
    output->set_silent(true);
    EXPECT_FALSE(output->started()->load());
    // Unlike after a pause, the stream keeps running and returns zeros. They are not counted as
    // underruns, because the ring was not short of sound.
    EXPECT_EQ(stream->render(4), std::vector<float>(4, 0.0f));
    EXPECT_EQ(output->ring_length(), 6u);
    EXPECT_EQ(output->clock()->frames(), 1u);
    EXPECT_EQ(output->underruns(), 0u);
    EXPECT_FALSE(output->started()->load());
    output->set_silent(false);
    // Sound resumes with the samples that were waiting, and the clock goes on from 1 to 2 frames.
    EXPECT_EQ(stream->render(2), std::vector<float>(2, 0.1f));
    EXPECT_TRUE(output->started()->load());
    EXPECT_EQ(output->clock()->frames(), 2u);
}

TEST_F(FakeOutput, StreamErrorsAreOneLineEach) {
    testing::internal::CaptureStderr();
    stream->lose_device("device unplugged");
    // The whole captured text is compared, so a second line for the same loss would fail too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "strandel audio output stream error: device unplugged\n");
    EXPECT_FALSE(stream->running());
}

// The vector of expected samples mirrors the ring: both get the same batches and lose the same
// number from the front, so size and order can be compared after each round.
TEST(SampleRing, WrapsGrowsAndKeepsOrder) {
    SampleRing ring;
    std::vector<float> expected;
    float next = 0.0f;
    std::vector<float> out(3000);
    // Pushes and takes of uneven sizes make the contents wrap around and the storage grow
    // while wrapped.
    for (int round = 0; round < 40; ++round) {
        // Batches run from 500 to 1082 samples and takes from 300 to 824. On average more goes in
        // than comes out, which is what forces growth. The first round pushes 500, takes 300 and
        // leaves 200.
        std::vector<float> batch(static_cast<std::size_t>(500 + 97 * (round % 7)));
        // Each sample has its own value, so a lost, repeated or swapped one is noticed. The count
        // stays far below the point where a float stops holding whole numbers exactly.
        for (float& s : batch) s = next++;
        ring.push(batch);
        expected.insert(expected.end(), batch.begin(), batch.end());
        const std::size_t want = static_cast<std::size_t>(300 + 131 * (round % 5));
        // Full volume and no muting, so samples must come out exactly as they went in.
        const std::size_t taken = ring.take_into(std::span(out).first(want), 1.0f, false);
        ASSERT_EQ(taken, std::min(want, expected.size()));
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(taken), expected.begin()));
        expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(taken));
        ASSERT_EQ(ring.size(), expected.size());
    }
    const std::size_t capacity = ring.capacity();
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.capacity(), capacity);  // taking and clearing never free
}

// SDL's disk driver writes every rendered buffer to a file: exact sample values, no timing.
class DiskOutput : public testing::Test {
protected:
    // SDL reads the driver and the output file from the environment, so the variables must be set
    // before the output is opened.
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        ::setenv("SDL_DISKAUDIODELAY", "1", 1);
        auto opened = AudioOutput::open_with_stats(48000, 2, counters);
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        output = std::move(*opened);
        ASSERT_EQ(output->channels(), 2);  // the disk driver has no default configuration
        ASSERT_EQ(output->sample_rate(), 48000u);
    }
    // The variables are removed again so that later tests in this process do not open the disk
    // driver.
    void TearDown() override {
        ::unsetenv("SDL_AUDIODRIVER");
        ::unsetenv("SDL_DISKAUDIOFILE");
        ::unsetenv("SDL_DISKAUDIODELAY");
    }

    // Waits (generously) until the render callback has taken every pushed sample.
    void wait_until_drained() {
        // At most 1000 waits of 5 ms, about five seconds, so a stuck callback fails the test
        // instead of hanging it.
        for (int i = 0; i < 1000 && output->ring_length() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A failing ASSERT in a helper returns from the helper only; the calling test goes on.
        ASSERT_EQ(output->ring_length(), 0u);
    }

    // Closes the output and gives what the driver wrote.
    std::vector<float> written() {
        // Closing first lets the driver finish and close the file. The output is null afterwards,
        // so a test must read the clock and the flag, or copy their handles, before it calls this.
        output.reset();
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The division drops an incomplete float at the end, and the copy below uses the rounded
        // size so that it stays within the vector.
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    // The directory comes before the path built from it, and the output comes last so that it is
    // destroyed first, while the directory still exists.
    test_support::TempDir dir;
    std::string file = (dir / "out.raw").string();
    std::shared_ptr<ResourceCounters> counters = std::make_shared<ResourceCounters>();
    std::unique_ptr<AudioOutput> output;
};

// The pushed pattern: no zeros, so where it starts in the file is plain.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    // Values run from 0.25 to 0.745 and repeat after 100 samples, so a shifted or missing sample
    // shows up as a mismatch.
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.25f + 0.5f * static_cast<float>(i % 100) / 100.0f;
    return samples;
}

std::vector<float> without_leading_silence(const std::vector<float>& samples) {
    // If there is only silence, the search ends at the end and the result is empty, so callers
    // check the size before indexing.
    auto first = std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; });
    return {first, samples.end()};
}

TEST_F(DiskOutput, VolumeHalvesEverySample) {
    // The volume is set before the push so that no sample can be rendered at the old one.
    output->volume().store(0.5f);
    const auto pushed = ramp(4800);
    output->push_samples(pushed);
    wait_until_drained();
    const auto samples = written();
    // SDL itself may write silence too, before the stream is first unpaused.
    ASSERT_GE(samples.size(), counters->audio_underrun_samples.load() + pushed.size());
    const auto heard = without_leading_silence(samples);
    ASSERT_GE(heard.size(), pushed.size());
    // Exact comparison works because multiplying these floats by 0.5 loses no bits.
    for (std::size_t i = 0; i < pushed.size(); ++i) ASSERT_EQ(heard[i], pushed[i] * 0.5f) << i;
    // Anything written after the 4800 pushed samples must be padding, not old sound played again.
    EXPECT_TRUE(std::all_of(heard.begin() + 4800, heard.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(DiskOutput, MutedWritesZerosWhileTheClockGoesOn) {
    output->muted().store(true);
    output->push_samples(ramp(4800));
    wait_until_drained();
    // 4800 samples on 2 channels are 2400 frames. This is read before the file is fetched, because
    // that destroys the output.
    EXPECT_EQ(output->clock()->frames(), 2400u);
    EXPECT_TRUE(output->started()->load());
    const auto samples = written();
    // A check over an empty range succeeds by itself, so the file must first be shown to hold
    // something.
    EXPECT_FALSE(samples.empty());
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(DiskOutput, EmptyRingPlaysSilenceAndCountsUnderruns) {
    // Nothing is pushed, so each callback adds its full length to the underruns; the wait ends at
    // 4096 samples or after about five seconds.
    for (int i = 0; i < 1000 && output->underruns() < 4096; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The clock and the flag are kept through their own handles, since fetching the file destroys
    // the output they came from.
    const auto output_clock = output->clock();
    const auto started = output->started();
    const auto samples = written();
    ASSERT_GE(samples.size(), 4096u);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
    EXPECT_GE(counters->audio_underrun_samples.load(), 4096u);
    // Each underrun sample is written as a zero, so the count cannot exceed the file's length;
    // silence added by SDL itself can only make the file longer.
    EXPECT_LE(counters->audio_underrun_samples.load(), samples.size());
    EXPECT_EQ(output_clock->frames(), 0u);
    EXPECT_FALSE(started->load());
}

TEST_F(DiskOutput, ThreeSamplesOnStereoPlayOneFrame) {
    output->push_samples(std::vector<float>{0.5f, 0.25f, 0.75f});
    wait_until_drained();
    EXPECT_EQ(output->clock()->frames(), 1u);
    EXPECT_TRUE(output->started()->load());
    const auto samples = written();
    // All three pushed samples reach the file besides the underruns, even though the third
    // completes no frame and is left out of the clock.
    EXPECT_GE(samples.size(), counters->audio_underrun_samples.load() + 3);
    const auto heard = without_leading_silence(samples);
    ASSERT_GE(heard.size(), 3u);
    // The unpaired third sample keeps its value and its place right after the first frame, with
    // silence filling the rest.
    EXPECT_EQ(std::vector<float>(heard.begin(), heard.begin() + 3), (std::vector<float>{0.5f, 0.25f, 0.75f}));
}

}  // namespace
}  // namespace strandel
