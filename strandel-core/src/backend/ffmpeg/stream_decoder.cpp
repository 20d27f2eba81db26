#include "backend/ffmpeg/stream_decoder.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "backend/ffmpeg/media_format.h"
#include "diagnostics.h"

namespace strandel::ffmpeg {

std::string error_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> buffer{};
    if (av_strerror(code, buffer.data(), buffer.size()) < 0) return "error code " + std::to_string(code);
    return buffer.data();
}

double timestamp_seconds(std::int64_t ts, AVRational time_base) {
    if (ts == AV_NOPTS_VALUE || time_base.den == 0) return 0.0;
    return static_cast<double>(ts) * time_base.num / time_base.den;
}

// The device library is opened here rather than linked, so that it (and the filter library it
// brings, with many more) is mapped only once something is decoded. Without it files still
// decode: it only registers capture devices.
void register_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string name = "libavdevice.so." + std::to_string(LIBAVDEVICE_VERSION_MAJOR);
        void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;  // kept open for the life of the process
        using RegisterAll = void (*)();
        if (auto register_all = reinterpret_cast<RegisterAll>(dlsym(library, "avdevice_register_all")))
            register_all();
    });
}

StrandelError open_error(int code) {
    return StrandelError::open(error_text(code));
}

StrandelError decode_error(int code) {
    return StrandelError::decode(error_text(code));
}

int playback_thread_count(int width, int height, double frames_per_second, int automatic) {
    constexpr double kPixelsPerSecondPerPair = 1920.0 * 1080.0 * 30.0;
    if (automatic <= 1) return 1;
    if (!(frames_per_second > 0.0) || width <= 0 || height <= 0) return automatic;
    const double pixel_rate = static_cast<double>(width) * height * frames_per_second;
    const double pairs = std::ceil(pixel_rate / kPixelsPerSecondPerPair - 1e-9);
    const double wanted = std::max(2.0, 2.0 * pairs);
    return wanted >= automatic ? automatic : static_cast<int>(wanted);
}

int automatic_thread_count() {
    constexpr int kMaxAutomaticThreads = 16;  // FFmpeg's own cap
    const int cores = av_cpu_count();
    return cores > 1 ? std::min(cores + 1, kMaxAutomaticThreads) : 1;
}

std::int64_t media_start_of(const AVFormatContext& input) {
    std::int64_t start = input.start_time;
    if (start == AV_NOPTS_VALUE) {
        for (unsigned i = 0; i < input.nb_streams; ++i) {
            const AVStream* stream = input.streams[i];
            if (stream->start_time == AV_NOPTS_VALUE) continue;
            const std::int64_t stream_start = av_rescale_q(stream->start_time, stream->time_base, AV_TIME_BASE_Q);
            if (start == AV_NOPTS_VALUE || stream_start < start) start = stream_start;
        }
    }
    return start == AV_NOPTS_VALUE ? 0 : std::max<std::int64_t>(start, 0);
}

namespace {

// The stream's frames per second as the file states them; 0 when it does not.
double stated_frame_rate(const AVStream* stream) {
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate})
        if (rate.num > 0 && rate.den > 0) return av_q2d(rate);
    return 0.0;
}

// Every open the demuxer asks for besides the file itself (a playlist's segments, a list's
// files, a movie's external references) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// FFmpeg's interrupt callback: true once the deadline it points at has passed.
int past_deadline(void* deadline) {
    return std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point*>(deadline)
               ? 1
               : 0;
}

// "15 s", "250 ms".
std::string bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0 && bound.count() != 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

StrandelError open_failure(int code, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound) {
    if (std::chrono::steady_clock::now() >= deadline)
        return StrandelError::open("not opened within " + bound_text(bound));
    return open_error(code);
}

// Opens the input over `reader`; the file's name serves only as a hint to the format probe.
// The input reads that file and nothing else: a format that lists other files or addresses is
// refused before it is opened, and nested opens are refused twice over, by the context's opener
// and by a protocol list that allows none (for demuxers that open their connections without
// the opener). The open and the stream-info read end `bound` after they start.
Result<FormatHandle> open_input(const InputFile& file, AVIOContext* reader, std::chrono::milliseconds bound) {
    auto format = probe_media_format(reader, file.path());
    if (!format) return fail(std::move(format).error());
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return fail(open_error(AVERROR(ENOMEM)));
    raw->pb = reader;
    raw->io_open = refuse_nested_open;
    if (const int rc = av_opt_set(raw, "protocol_whitelist", "", 0); rc < 0) {
        avformat_free_context(raw);
        return fail(open_error(rc));
    }
    auto deadline = std::chrono::steady_clock::now() + bound;
    raw->interrupt_callback = AVIOInterruptCB{past_deadline, &deadline};
    if (const int rc = avformat_open_input(&raw, file.path().c_str(), *format, nullptr); rc < 0)
        return fail(open_failure(rc, deadline, bound));
    FormatHandle input(raw);  // closes the input again if the stream info fails
    // An interrupted stream-info read can still answer success, with what it had found so far.
    if (const int rc = avformat_find_stream_info(input.get(), nullptr); rc < 0 || past_deadline(&deadline))
        return fail(open_failure(rc, deadline, bound));
    input->interrupt_callback = AVIOInterruptCB{nullptr, nullptr};  // the deadline is for the open only
    return input;
}

Result<CodecHandle> open_codec(const AVStream* stream, DecoderThreads threads) {
    CodecHandle codec(avcodec_alloc_context3(nullptr));
    if (!codec) return fail(open_error(AVERROR(ENOMEM)));
    if (const int rc = avcodec_parameters_to_context(codec.get(), stream->codecpar); rc < 0) return fail(open_error(rc));
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) return fail(open_error(AVERROR_DECODER_NOT_FOUND));
    if (threads == DecoderThreads::Auto) {
        codec->thread_count = 0;  // one per core, as FFmpeg counts them
        codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;  // narrowed to what the codec supports
    } else if (threads == DecoderThreads::Playback) {
        codec->thread_count = playback_thread_count(stream->codecpar->width, stream->codecpar->height,
                                                    stated_frame_rate(stream), automatic_thread_count());
        codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) return fail(open_error(rc));
    return codec;
}

}  // namespace

StreamDecoder::StreamDecoder(std::shared_ptr<const InputFile> file, ReaderHandle reader, FormatHandle input,
                             int stream_index, CodecHandle codec)
    : file_(std::move(file)),
      reader_(std::move(reader)),
      input_(std::move(input)),
      stream_index_(stream_index),
      time_base_(input_->streams[stream_index]->time_base),
      media_start_(media_start_of(*input_)),
      start_in_stream_(time_base_.num > 0 && time_base_.den > 0
                           ? av_rescale_q(media_start_, AV_TIME_BASE_Q, time_base_)
                           : 0),
      codec_(std::move(codec)) {}

// Counted in the stream's own ticks, so that the stream's first time is exactly 0 when it starts
// the media.
double StreamDecoder::seconds_from_start(std::int64_t ts) const {
    if (ts == AV_NOPTS_VALUE) return 0.0;
    return timestamp_seconds(ts - start_in_stream_, time_base_);
}

std::int64_t StreamDecoder::timestamp_at(double seconds) const {
    if (time_base_.num <= 0 || time_base_.den <= 0)
        return media_start_ + static_cast<std::int64_t>(std::llround(seconds * 1'000'000.0));
    return start_in_stream_ + static_cast<std::int64_t>(std::llround(seconds * time_base_.den / time_base_.num));
}

Result<std::optional<StreamDecoder>> StreamDecoder::open(const std::string& path, AVMediaType type,
                                                         DecoderThreads threads) {
    auto file = InputFile::open(path);
    if (!file) return fail(std::move(file).error());
    return open(std::move(*file), type, threads);
}

Result<std::optional<StreamDecoder>> StreamDecoder::open(std::shared_ptr<const InputFile> file, AVMediaType type,
                                                         DecoderThreads threads,
                                                         std::chrono::milliseconds open_bound) {
    register_libraries();
    auto reader = file->reader();
    if (!reader) return fail(std::move(reader).error());
    auto input = open_input(*file, reader->get(), open_bound);
    if (!input) return fail(std::move(input).error());
    const int index = av_find_best_stream(input->get(), type, -1, -1, nullptr, 0);
    if (index < 0) return std::optional<StreamDecoder>{};
    auto codec = open_codec((*input)->streams[index], threads);
    if (!codec) return fail(std::move(codec).error());
    return std::optional<StreamDecoder>(
        StreamDecoder(std::move(file), std::move(*reader), std::move(*input), index, std::move(*codec)));
}

Result<FrameHandle> StreamDecoder::next_decoded_frame() {
    FrameHandle frame(av_frame_alloc());
    if (!frame) return fail(decode_error(AVERROR(ENOMEM)));
    for (;;) {
        const int rc = avcodec_receive_frame(codec_.get(), frame.get());
        if (rc >= 0) return frame;
        if (rc == AVERROR_EOF) return FrameHandle{};
        // Anything else, decoding errors included, asks for more input.
        if (end_of_stream_) return FrameHandle{};
        if (auto fed = feed_one_packet(); !fed) return fail(std::move(fed).error());
    }
}

VoidResult StreamDecoder::feed_one_packet() {
    PacketHandle packet(av_packet_alloc());
    if (!packet) return fail(decode_error(AVERROR(ENOMEM)));
    const int read = av_read_frame(input_.get(), packet.get());
    if (read == AVERROR_EOF) {
        if (const int rc = avcodec_send_packet(codec_.get(), nullptr); rc < 0) return fail(decode_error(rc));
        end_of_stream_ = true;
        return ok();
    }
    if (read < 0) return fail(decode_error(read));
    if (packet->stream_index != stream_index_) return ok();
    if (before_key_frame_) {
        if ((packet->flags & AV_PKT_FLAG_KEY) == 0) return ok();
        before_key_frame_ = false;
    }
    const int sent = avcodec_send_packet(codec_.get(), packet.get());
    if (sent == AVERROR_INVALIDDATA) {
        note_rejected_packet(sent);
        return ok();
    }
    if (sent < 0 && sent != AVERROR(EAGAIN)) return fail(decode_error(sent));
    return ok();
}

// One damaged packet costs its own picture or sound, not the rest of the stream.
void StreamDecoder::note_rejected_packet(int code) {
    rejected_packets_ += 1;
    if (rejected_packets_ == 1)
        write_diagnostic("skipping a packet that the " + std::string(av_get_media_type_string(codec_->codec_type)) +
                         " decoder rejected (" + error_text(code) + "); later ones are only counted");
}

void StreamDecoder::restart_after_seek() {
    avcodec_flush_buffers(codec_.get());
    end_of_stream_ = false;
    before_key_frame_ = codec_->codec_type == AVMEDIA_TYPE_VIDEO;
}

}  // namespace strandel::ffmpeg
