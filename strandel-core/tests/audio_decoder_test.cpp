// The audio decoder on generated clips.
#include "audio_decoder.h"

#include "backend/ffmpeg/input_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "support/fixtures.h"

namespace strandel {
namespace {

using test_support::fixture;

// Decodes short fixture clips and checks the reported format, the chunks and the seek positions
// that come back. Most tests open a clip through open_audio, which aborts the process on failure
// because it has no decoder to return, and then collect the sound with drain. The resampler does
// not exist until the first chunk is decoded, so tests that want another rate or channel count
// call retarget before next_frame. Lengths are compared in frames, loudness through the largest
// absolute sample.
AudioDecoder open_audio(const std::string& name) {
    auto decoder = AudioDecoder::open(fixture(name).string());
    if (!decoder || !*decoder) {
        ADD_FAILURE() << name << ": " << (decoder ? "no audio stream" : decoder.error().display());
        std::abort();
    }
    // The first star unwraps the result and the second the decoder inside it; both were checked
    // above.
    return std::move(**decoder);
}

// Decodes every chunk to the end; fails the test on a decode error.
std::vector<AudioChunk> drain(AudioDecoder& decoder) {
    std::vector<AudioChunk> chunks;
    for (;;) {
        auto chunk = decoder.next_frame();
        // The error is tested first because the result may be dereferenced only when it holds a
        // value. The chunks decoded before the error are still returned.
        if (!chunk) {
            ADD_FAILURE() << chunk.error().display();
            break;
        }
        // A successful result with nothing inside marks the end of the stream.
        if (!*chunk) break;
        chunks.push_back(std::move(**chunk));
    }
    return chunks;
}

std::size_t total_frames(const std::vector<AudioChunk>& chunks) {
    std::size_t frames = 0;
    // Samples are interleaved, so each chunk is divided by its own channel count: 2048 samples on
    // 2 channels are 1024 frames.
    for (const auto& c : chunks) frames += c.samples.size() / c.channels;
    return frames;
}

TEST(AudioDecoder, OpensAtTheSourceFormat) {
    auto decoder = open_audio("audio_only_44k_stereo.m4a");
    EXPECT_EQ(decoder.source_sample_rate(), 44100u);
    EXPECT_EQ(decoder.source_channels(), 2);
    EXPECT_EQ(decoder.target_sample_rate(), 44100u);
    EXPECT_EQ(decoder.target_channels(), 2);
    // Opening alone builds no resampler; the matching check after the drain shows that decoding
    // did.
    EXPECT_EQ(decoder.resampler(), nullptr);
    const auto chunks = drain(decoder);
    ASSERT_FALSE(chunks.empty());
    EXPECT_NE(decoder.resampler(), nullptr);
    // One second of sound at 44100 Hz, accepted from 42052 to 46148 frames.
    EXPECT_NEAR(static_cast<double>(total_frames(chunks)), 44100.0, 2048.0);
}

// The sound of a session is read from the file its picture was opened from: another file renamed
// into its place later changes nothing.
TEST(AudioDecoder, OpenedOverAnOpenFileReadsThatFileWhateverBecameOfItsName) {
    test_support::TempDir dir;
    const auto path = dir.path() / "clip.wav";
    const auto other = dir.path() / "other.m4a";
    std::filesystem::copy_file(fixture("audio_only_48k_mono.wav"), path);
    std::filesystem::copy_file(fixture("audio_only_44k_stereo.m4a"), other);
    auto file = ffmpeg::InputFile::open(path.string());
    ASSERT_TRUE(file) << file.error().display();
    // The rename replaces the name while the opened file stays readable. The two clips differ in
    // both rate and channel count, so reading the wrong one would show in the checks below.
    std::filesystem::rename(other, path);

    auto decoder = AudioDecoder::open(*file);
    ASSERT_TRUE(decoder) << decoder.error().display();
    ASSERT_TRUE(*decoder);
    EXPECT_EQ((*decoder)->source_sample_rate(), 48000u);
    EXPECT_EQ((*decoder)->source_channels(), 1);
    EXPECT_NEAR(static_cast<double>(total_frames(drain(**decoder))), 48000.0, 2048.0);
}

// Missing audio is a success holding nothing, while a file that cannot be read is an error, so
// callers must test both levels.
TEST(AudioDecoder, FileWithoutAudioGivesNoneAndUnreadableGivesOpenError) {
    auto none = AudioDecoder::open(fixture("hap_64x48.mov").string());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto bad = AudioDecoder::open(fixture("not_media.mov").string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StrandelError::Kind::Open);
}

TEST(AudioDecoder, RetargetedStereoComesAt48kHz) {
    auto decoder = open_audio("audio_only_44k_stereo.m4a");
    decoder.retarget(48000, 2);
    const auto chunks = drain(decoder);
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
        EXPECT_EQ(c.sample_rate, 48000u);
        EXPECT_EQ(c.channels, 2);
        EXPECT_EQ(c.samples.size() % 2, 0u);
    }
    // One second of sound stays one second long at the new rate.
    EXPECT_NEAR(static_cast<double>(total_frames(chunks)), 48000.0, 2400.0);
}

TEST(AudioDecoder, MonoSourceFillsBothChannelsOfAStereoTarget) {
    auto decoder = open_audio("audio_only_48k_mono.wav");
    EXPECT_EQ(decoder.source_channels(), 1);
    decoder.retarget(48000, 2);
    const auto chunks = drain(decoder);
    ASSERT_FALSE(chunks.empty());
    // Two silent channels would also be equal, so the loudest sample is kept to show that there
    // was sound to compare.
    float loudest = 0.0f;
    for (const auto& c : chunks) {
        ASSERT_EQ(c.channels, 2);
        for (std::size_t i = 0; i + 1 < c.samples.size(); i += 2) {
            EXPECT_FLOAT_EQ(c.samples[i], c.samples[i + 1]);
            loudest = std::max(loudest, std::fabs(c.samples[i]));
        }
    }
    EXPECT_GT(loudest, 0.05f);  // the sine is really there
    // The count is exact here because source and target both run at 48000 Hz and only the channel
    // count changes.
    EXPECT_EQ(total_frames(chunks), 48000u);
}

float peak(const std::vector<AudioChunk>& chunks) {
    float loudest = 0.0f;
    // The absolute value makes negative half waves count too; no samples at all give 0.
    for (const auto& c : chunks)
        for (const float sample : c.samples) loudest = std::max(loudest, std::fabs(sample));
    return loudest;
}

std::vector<float> all_samples(const std::vector<AudioChunk>& chunks) {
    std::vector<float> samples;
    // Joining the chunks makes the comparison independent of where the decoder cuts them.
    for (const auto& c : chunks) samples.insert(samples.end(), c.samples.begin(), c.samples.end());
    return samples;
}

// The same tone at -5.6 dBFS in every channel: mixed down from 5.1 to the two output channels it
// stays below full scale, as loud as it is in stereo, and a stereo source comes out sample for
// sample as ffmpeg decodes it.
TEST(AudioDecoder, ADownmixNeverExceedsFullScaleAndStereoIsUntouched) {
    auto stereo = open_audio("tone_stereo.mkv");
    ASSERT_EQ(stereo.source_channels(), 2);
    const auto stereo_chunks = drain(stereo);
    const float stereo_peak = peak(stereo_chunks);
    EXPECT_NEAR(stereo_peak, 0.525f, 0.03f);
    // The command writes bare 32-bit little-endian floats with no header, so its bytes can be
    // copied straight into a float vector.
    const auto reference = test_support::command_output("ffmpeg -nostdin -loglevel error -i '" +
                                                        fixture("tone_stereo.mkv").string() + "' -map 0:a -f f32le -");
    ASSERT_EQ(reference.size() % sizeof(float), 0u);
    std::vector<float> expected(reference.size() / sizeof(float));
    std::memcpy(expected.data(), reference.data(), reference.size());
    EXPECT_TRUE(all_samples(stereo_chunks) == expected) << "the stereo samples were changed";

    auto surround = open_audio("tone_5.1.mkv");
    ASSERT_EQ(surround.source_channels(), 6);
    surround.retarget(48000, 2);
    const auto mixed = drain(surround);
    ASSERT_FALSE(mixed.empty());
    const float mixed_peak = peak(mixed);
    EXPECT_LT(mixed_peak, 1.0f);
    // One decibel either way is a factor of about 1.12, so with a stereo peak of 0.525 the mix may
    // peak between roughly 0.47 and 0.59.
    EXPECT_NEAR(20.0 * std::log10(mixed_peak / stereo_peak), 0.0, 1.0) << "dB louder than in stereo";
}

TEST(AudioDecoder, BackwardSeekLandsAtOrBeforeTheTarget) {
    auto decoder = open_audio("h264_320x240_2s_sound.mp4");
    // Decoding one chunk first creates the resampler; without it, the null check after the seek
    // would prove nothing.
    ASSERT_TRUE(decoder.next_frame());
    ASSERT_NE(decoder.resampler(), nullptr);
    ASSERT_TRUE(decoder.seek(1.5));
    EXPECT_EQ(decoder.resampler(), nullptr);  // rebuilt, uncompensated, at the next chunk
    auto chunk = decoder.next_frame();
    ASSERT_TRUE(chunk && *chunk);
    // A seek may land early, but not past the target, and here by no more than half a second.
    EXPECT_LE((*chunk)->pts, 1.5);
    EXPECT_GE((*chunk)->pts, 1.0);
}

TEST(AudioDecoder, EndOfStreamThenSeekDecodesAgain) {
    auto decoder = open_audio("audio_only_48k_mono.wav");
    drain(decoder);
    // The drain has already met the end once, so this second call shows that asking again gives
    // the end again and not an error.
    auto after = decoder.next_frame();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    ASSERT_TRUE(decoder.seek(0.0));
    auto again = decoder.next_frame();
    ASSERT_TRUE(again && *again);
    EXPECT_DOUBLE_EQ((*again)->pts, 0.0);
}

}  // namespace
}  // namespace strandel
