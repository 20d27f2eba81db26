// AudioDecoder turns the audio track of a media file into chunks of interleaved f32 samples at
// a target rate and channel count. It reads the file the picture is read from, through a demuxer
// and decoder of its own. The synchronised audio player owns it, retargets it to the output
// device, reaches its resampler for drift compensation and seeks it. Session thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/ffmpeg/stream_decoder.h"

namespace strandel {

struct AudioChunk {
    std::vector<float> samples;  // interleaved: frame after frame, one sample per channel
    double pts = 0.0;            // seconds from the start of the media
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

class AudioDecoder {
public:
    // None when the file has no audio stream (not an error); Open errors with FFmpeg's text.
    static Result<std::optional<AudioDecoder>> open(const std::string& path);
    // The same over a file already open (the one the picture is read from): the sound comes from
    // that file, whatever has become of its name since.
    static Result<std::optional<AudioDecoder>> open(std::shared_ptr<const ffmpeg::InputFile> file);

    // The next chunk at the target format, none at the end of the audio stream, or a Decode error.
    Result<std::optional<AudioChunk>> next_frame();

    // Seeks the audio stream to the nearest seek point at or before `seconds` from the media's
    // start (or to the sound's first sample, when it starts later); on success the decoder
    // restarts from there and the resampler is dropped (rebuilt uncompensated).
    VoidResult seek(double seconds);

    // Sets the target format and drops the resampler so the next chunk rebuilds it.
    void retarget(std::uint32_t sample_rate, std::uint16_t channels);

    // The current resampler, for swr_set_compensation; null until a chunk has been converted
    // since the open, the last seek or the last retarget.
    SwrContext* resampler() const { return resampler_.get(); }

    std::uint32_t source_sample_rate() const { return source_rate_; }
    std::uint16_t source_channels() const { return source_channels_; }
    std::uint32_t target_sample_rate() const { return target_rate_; }
    std::uint16_t target_channels() const { return target_channels_; }

private:
    explicit AudioDecoder(ffmpeg::StreamDecoder stream);
    static Result<std::optional<AudioDecoder>> from_stream(Result<std::optional<ffmpeg::StreamDecoder>> stream);

    Result<AudioChunk> convert(const AVFrame& decoded);
    VoidResult make_resampler(const AVFrame& decoded, AVChannelLayout& target_layout);
    int output_capacity(const AVFrame& decoded);
    // The stream's own timestamp for a seek to `seconds` from the media's start.
    std::int64_t seek_timestamp(double seconds) const;

    ffmpeg::StreamDecoder stream_;
    ffmpeg::ResamplerHandle resampler_;
    std::uint32_t source_rate_ = 0;
    std::uint16_t source_channels_ = 0;
    std::uint32_t target_rate_ = 0;
    std::uint16_t target_channels_ = 0;
};

}  // namespace strandel
