#include "audio_decoder.h"

#include <cmath>
#include <cstring>

namespace strandel {

using ffmpeg::decode_error;

namespace {

// Owns an AVChannelLayout for the length of a conversion.
struct ChannelLayout {
    AVChannelLayout layout{};
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

// The loudest a mix of channels may come out. A downmix (5.1 to stereo, say) adds several
// channels into each output channel; its weights are scaled down so that full-scale channels
// together still give at most full scale, where unscaled float weights would clip at the output.
// Channels passed through as they are (stereo to stereo) and an upmix (mono to stereo) keep
// their levels.
constexpr double full_scale = 1.0;

// A decoder that leaves the channel order unspecified (a WAV without a channel mask, say) gets
// the default layout for its channel count, so the resampler and the frames it is fed agree.
void give_default_layout_when_unspecified(AVFrame& frame) {
    if (frame.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
    const int channels = frame.ch_layout.nb_channels;
    av_channel_layout_uninit(&frame.ch_layout);
    av_channel_layout_default(&frame.ch_layout, channels);
}

}  // namespace

AudioDecoder::AudioDecoder(ffmpeg::StreamDecoder stream) : stream_(std::move(stream)) {
    source_rate_ = target_rate_ = static_cast<std::uint32_t>(stream_.codec()->sample_rate);
    source_channels_ = target_channels_ = static_cast<std::uint16_t>(ffmpeg_compat::channel_count(stream_.codec()));
}

Result<std::optional<AudioDecoder>> AudioDecoder::from_stream(Result<std::optional<ffmpeg::StreamDecoder>> stream) {
    if (!stream) return fail(std::move(stream).error());
    if (!*stream) return std::optional<AudioDecoder>{};
    return std::optional<AudioDecoder>(AudioDecoder(std::move(**stream)));
}

Result<std::optional<AudioDecoder>> AudioDecoder::open(const std::string& path) {
    return from_stream(ffmpeg::StreamDecoder::open(path, AVMEDIA_TYPE_AUDIO));
}

Result<std::optional<AudioDecoder>> AudioDecoder::open(std::shared_ptr<const ffmpeg::InputFile> file) {
    return from_stream(ffmpeg::StreamDecoder::open(std::move(file), AVMEDIA_TYPE_AUDIO));
}

void AudioDecoder::retarget(std::uint32_t sample_rate, std::uint16_t channels) {
    target_rate_ = sample_rate;
    target_channels_ = channels;
    resampler_.reset();
}

Result<std::optional<AudioChunk>> AudioDecoder::next_frame() {
    auto decoded = stream_.next_decoded_frame();
    if (!decoded) return fail(std::move(decoded).error());
    if (!*decoded) return std::optional<AudioChunk>{};
    give_default_layout_when_unspecified(**decoded);
    auto chunk = convert(**decoded);
    if (!chunk) return fail(std::move(chunk).error());
    return std::optional<AudioChunk>(std::move(*chunk));
}

VoidResult AudioDecoder::make_resampler(const AVFrame& decoded, AVChannelLayout& target_layout) {
    ChannelLayout source_layout;
    if (const int rc = av_channel_layout_copy(&source_layout.layout, &decoded.ch_layout); rc < 0)
        return fail(decode_error(rc));
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &target_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(target_rate_),
                                 &source_layout.layout, static_cast<AVSampleFormat>(decoded.format),
                                 decoded.sample_rate, 0, nullptr);
    ffmpeg::ResamplerHandle resampler(raw);
    if (rc < 0) return fail(decode_error(rc));
    if ((rc = av_opt_set_double(resampler.get(), "rematrix_maxval", full_scale, 0)) < 0) return fail(decode_error(rc));
    if ((rc = swr_init(resampler.get())) < 0) return fail(decode_error(rc));
    resampler_ = std::move(resampler);
    return ok();
}

int AudioDecoder::output_capacity(const AVFrame& decoded) {
    const int capacity = swr_get_out_samples(resampler_.get(), decoded.nb_samples);
    if (capacity >= 1) return capacity;
    const std::int64_t source_rate = decoded.sample_rate < 2 ? 1 : decoded.sample_rate;
    const std::int64_t estimate = static_cast<std::int64_t>(target_rate_) * decoded.nb_samples / source_rate;
    return static_cast<int>(estimate + estimate / 50 + 64);
}

Result<AudioChunk> AudioDecoder::convert(const AVFrame& decoded) {
    ChannelLayout target_layout;
    av_channel_layout_default(&target_layout.layout, target_channels_);
    if (!resampler_) {
        if (auto made = make_resampler(decoded, target_layout.layout); !made) return fail(std::move(made).error());
    }

    ffmpeg::FrameHandle output(av_frame_alloc());
    if (!output) return fail(decode_error(AVERROR(ENOMEM)));
    output->nb_samples = output_capacity(decoded);
    output->format = AV_SAMPLE_FMT_FLT;
    output->sample_rate = static_cast<int>(target_rate_);
    if (int rc = av_channel_layout_copy(&output->ch_layout, &target_layout.layout); rc < 0) return fail(decode_error(rc));
    if (int rc = av_frame_get_buffer(output.get(), 0); rc < 0) return fail(decode_error(rc));
    if (int rc = swr_convert_frame(resampler_.get(), output.get(), &decoded); rc < 0) return fail(decode_error(rc));

    AudioChunk chunk;
    const std::size_t count = static_cast<std::size_t>(target_channels_) * static_cast<std::size_t>(output->nb_samples);
    chunk.samples.resize(count);
    if (count > 0) std::memcpy(chunk.samples.data(), output->data[0], count * sizeof(float));
    chunk.pts = stream_.seconds_from_start(decoded.best_effort_timestamp);
    chunk.sample_rate = target_rate_;
    chunk.channels = target_channels_;
    return chunk;
}

// A target before the sound's first sample (a sound that starts after the picture) reads from
// that first sample: the player keeps silence until its time.
std::int64_t AudioDecoder::seek_timestamp(double seconds) const {
    const std::int64_t target = stream_.timestamp_at(seconds);
    const std::int64_t first = stream_.input()->streams[stream_.stream_index()]->start_time;
    return first != AV_NOPTS_VALUE && target < first ? first : target;
}

VoidResult AudioDecoder::seek(double seconds) {
    const auto target = seek_timestamp(seconds);
    const int rc = av_seek_frame(stream_.input(), stream_.stream_index(), target, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) return fail(StrandelError::decode("av_seek_frame failed with code " + std::to_string(rc)));
    stream_.restart_after_seek();
    resampler_.reset();
    return ok();
}

}  // namespace strandel
