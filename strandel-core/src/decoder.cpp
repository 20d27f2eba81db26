#include "decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace strandel {

using ffmpeg::decode_error;

namespace {

constexpr int kPlaneAlign = 32;
// Pixel buffers kept for reuse: enough for the frame just shown and the one after it.
constexpr std::size_t kSpareFrames = 2;
// Room after a plane's last row: the scaler's vector code may store a little past a row's end.
constexpr std::size_t kScalerSlack = 64;
// The frame rate of a stream that states none, for counting frames without times.
constexpr AVRational kFallbackFrameRate{25, 1};
// The alpha byte of an R, G, B, A pixel read as one native 32-bit word.
constexpr std::uint32_t kOpaqueAlpha = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

AVPixelFormat target_format(PixelFormat format) {
    return format == PixelFormat::Rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_NV12;
}

// The strides of a buffer with planes aligned to 32 bytes, as av_frame_get_buffer lays it out.
std::array<int, 4> aligned_strides(AVPixelFormat format, int width) {
    std::array<int, 4> strides{};
    for (int align = 1; align <= kPlaneAlign; align += align) {
        if (av_image_fill_linesizes(strides.data(), format, FFALIGN(width, align)) < 0) return {};
        if ((strides[0] & (kPlaneAlign - 1)) == 0) break;
    }
    for (int& stride : strides) stride = FFALIGN(stride, kPlaneAlign);
    return strides;
}

// Sizes a buffer for `bytes`, keeping what it holds (no zero-filling when it is large enough).
std::uint8_t* sized(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
    if (buffer.capacity() < bytes + kScalerSlack) {
        buffer.clear();
        buffer.shrink_to_fit();
        buffer.reserve(bytes + kScalerSlack);
    }
    buffer.resize(bytes);
    return buffer.data();
}

// A buffer reference over memory the decoder owns: the scaler's frame API wants one.
AVBufferRef* borrowed(std::uint8_t* data, std::size_t bytes) {
    return av_buffer_create(data, bytes, [](void*, std::uint8_t*) {}, nullptr, 0);
}

// Whether pictures in this format are copied into RGBA frames without the scaler.
bool is_packed_rgba(int pixel_format);

// HAP's pictures are already RGBA, or RGB with an unused fourth byte: their rows are copied as
// they are (the unused byte becomes opaque alpha), byte for byte what the scaler would give but
// several times faster. False for every other format.
bool is_packed_rgba(int pixel_format) {
    return pixel_format == AV_PIX_FMT_RGBA || pixel_format == AV_PIX_FMT_RGB0;
}

bool copy_packed_rgba(const AVFrame& decoded, std::uint8_t* packed) {
    if (!is_packed_rgba(decoded.format)) return false;
    const bool opaque = decoded.format == AV_PIX_FMT_RGB0;
    const std::size_t row_bytes = static_cast<std::size_t>(decoded.width) * 4;
    const auto rows = static_cast<std::size_t>(std::max(decoded.height, 0));
    // Rows without padding between them are copied as one run.
    const bool contiguous = decoded.linesize[0] >= 0 && static_cast<std::size_t>(decoded.linesize[0]) == row_bytes;
    const std::size_t runs = contiguous ? 1 : rows;
    const std::size_t run_bytes = contiguous ? row_bytes * rows : row_bytes;
    for (std::size_t run = 0; run < runs; ++run) {
        const std::uint8_t* source = decoded.data[0] + static_cast<std::ptrdiff_t>(run) * decoded.linesize[0];
        std::uint8_t* target = packed + run * run_bytes;
        if (opaque) {
            copy_opaque(source, target, run_bytes / 4);
        } else {
            std::memcpy(target, source, run_bytes);
        }
    }
    return true;
}

// Whether the pixels own buffers of their own (pixels moved from own none).
bool holds_buffers(const FrameData& pixels) {
    if (const auto* rgba = pixels.rgba()) return rgba->data.capacity() > 0;
    const auto* nv12 = pixels.nv12();
    return nv12->y.capacity() > 0 && nv12->uv.capacity() > 0;
}

}  // namespace

void copy_opaque(const std::uint8_t* source, std::uint8_t* target, std::size_t pixels) {
    // Four pixels per step in one 16-byte vector register, then the rest one at a time.
    using Quad = std::uint32_t __attribute__((vector_size(16)));
    const Quad alpha = {kOpaqueAlpha, kOpaqueAlpha, kOpaqueAlpha, kOpaqueAlpha};
    std::size_t pixel = 0;
    for (; pixel + 4 <= pixels; pixel += 4) {
        Quad quad;
        std::memcpy(&quad, source + pixel * 4, sizeof quad);
        quad |= alpha;
        std::memcpy(target + pixel * 4, &quad, sizeof quad);
    }
    for (; pixel < pixels; ++pixel) {
        std::uint32_t value;
        std::memcpy(&value, source + pixel * 4, 4);
        value |= kOpaqueAlpha;
        std::memcpy(target + pixel * 4, &value, 4);
    }
}

int scaler_threads(AVPixelFormat source, PixelFormat target) {
    if (target != PixelFormat::Nv12) return 0;
    switch (source) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVA420P:
        case AV_PIX_FMT_NV12:
            return 1;
        default:
            return 0;
    }
}

DisplayShape turn_of_display_matrix(const std::int32_t* matrix) {
    DisplayShape shape;
    if (matrix == nullptr) return shape;
    // A point (x, y) of the decoded picture, taken from its centre, is shown at
    // (a x + c y, b x + d y); the quarter turns and mirrors have entries 0 and +-1 only, so the
    // shown point's source is (a x' + b y', c x' + d y').
    const double a = matrix[0];
    const double b = matrix[1];
    const double c = matrix[3];
    const double d = matrix[4];
    if (std::fabs(a) + std::fabs(d) >= std::fabs(b) + std::fabs(c)) {
        shape.mirror_x = a < 0;
        shape.mirror_y = d < 0;
    } else {
        shape.transpose = true;
        shape.mirror_x = b < 0;
        shape.mirror_y = c < 0;
    }
    return shape;
}

DisplayShape display_shape_of(const AVFormatContext& input, int stream_index, const AVFrame& decoded) {
    AVStream* stream = input.streams[stream_index];
    DisplayShape shape = turn_of_display_matrix(ffmpeg_compat::stream_display_matrix(stream));
    const AVRational guessed =
        av_guess_sample_aspect_ratio(const_cast<AVFormatContext*>(&input), stream, const_cast<AVFrame*>(&decoded));
    if (guessed.num <= 0 || guessed.den <= 0) return shape;
    int num = 0;
    int den = 0;
    (void)av_reduce(&num, &den, guessed.num, guessed.den, std::numeric_limits<int>::max());
    if (num > 0 && den > 0) {
        shape.sample_aspect_num = static_cast<std::uint32_t>(num);
        shape.sample_aspect_den = static_cast<std::uint32_t>(den);
    }
    return shape;
}

int sws_coefficient_set(ColorMatrix matrix) {
    switch (matrix) {
        case ColorMatrix::Bt709:
            return SWS_CS_ITU709;
        case ColorMatrix::Bt2020:
            return SWS_CS_BT2020;
        case ColorMatrix::Bt601:
            break;
    }
    return SWS_CS_ITU601;
}

FfmpegDecoder::FfmpegDecoder(ffmpeg::StreamDecoder stream, PixelFormat format)
    : stream_(std::move(stream)), format_(format) {}

Result<FfmpegDecoder> FfmpegDecoder::open_inner(const std::string& path, PixelFormat format,
                                                ffmpeg::DecoderThreads threads) {
    auto file = ffmpeg::InputFile::open(path);
    if (!file) return fail(std::move(file).error());
    return open_file(std::move(*file), format, threads);
}

Result<FfmpegDecoder> FfmpegDecoder::open_file(std::shared_ptr<const ffmpeg::InputFile> file, PixelFormat format,
                                               ffmpeg::DecoderThreads threads) {
    auto stream = ffmpeg::StreamDecoder::open(std::move(file), AVMEDIA_TYPE_VIDEO, threads);
    if (!stream) return fail(std::move(stream).error());
    if (!*stream) return fail(StrandelError::open("no video stream found"));
    return FfmpegDecoder(std::move(**stream), format);
}

namespace {

std::optional<double> seconds_of(std::int64_t ts, AVRational time_base) {
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    return static_cast<double>(ts) * av_q2d(time_base);
}

// Whether `index` is the input's first video stream.
bool is_first_video_stream(const AVFormatContext& input, int index) {
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i) == index;
    return false;
}

}  // namespace

StreamFormat FfmpegDecoder::stream_format() const {
    const AVFormatContext& input = *stream_.input();
    const AVStream& stream = *input.streams[stream_.stream_index()];
    const AVCodecParameters* parameters = stream.codecpar;
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(parameters->format));
    StreamFormat format;
    format.pix_fmt = name ? name : "";
    format.width = static_cast<std::uint32_t>(std::max(parameters->width, 0));
    format.height = static_cast<std::uint32_t>(std::max(parameters->height, 0));
    format.first_video_stream = is_first_video_stream(input, stream_.stream_index());
    if (const AVCodecDescriptor* codec = avcodec_descriptor_get(parameters->codec_id)) format.codec_name = codec->name;
    if (input.iformat != nullptr && input.iformat->name != nullptr) format.container = input.iformat->name;
    format.avg_frame_rate = {stream.avg_frame_rate.num, stream.avg_frame_rate.den};
    format.base_frame_rate = {stream.r_frame_rate.num, stream.r_frame_rate.den};
    format.container_duration = seconds_of(input.duration, AV_TIME_BASE_Q);
    format.stream_duration = seconds_of(stream.duration, stream.time_base);
    if (input.pb != nullptr) {
        const std::int64_t size = avio_size(input.pb);
        if (size >= 0) format.size = static_cast<std::uint64_t>(size);
    }
    return format;
}

std::int64_t FfmpegDecoder::container_duration() const {
    return stream_.input()->duration;
}

int FfmpegDecoder::decoding_threads() const {
    const AVCodecContext* codec = stream_.codec();
    return codec->active_thread_type == 0 ? 1 : std::max(codec->thread_count, 1);
}

void FfmpegDecoder::recycle(FrameData&& pixels) {
    // Pixels whose buffers the caller kept hold nothing worth reusing: a spare kept from before
    // serves the next frame instead.
    if (spare_.size() < kSpareFrames && pixels.format() == format_ && holds_buffers(pixels))
        spare_.push_back(std::move(pixels));
}

FrameData FfmpegDecoder::spare_pixels() {
    if (spare_.empty()) {
        FrameData pixels;
        if (format_ == PixelFormat::Nv12) pixels.form = FrameData::Nv12{};
        return pixels;
    }
    FrameData pixels = std::move(spare_.back());
    spare_.pop_back();
    return pixels;
}

Result<std::optional<VideoFrame>> FfmpegDecoder::next_frame() {
    auto decoded = stream_.next_decoded_frame();
    if (!decoded) return fail(std::move(decoded).error());
    if (!*decoded) return std::optional<VideoFrame>{};
    auto frame = convert(**decoded);
    if (!frame) return fail(std::move(frame).error());
    return std::optional<VideoFrame>(std::move(*frame));
}

VoidResult FfmpegDecoder::prepare_conversion(const AVFrame& decoded) {
    if (format_ == PixelFormat::Rgba && is_packed_rgba(decoded.format)) {
        // Copied as it is: no scaler (nor its threads) is needed.
        scaler_format_ = decoded.format;
        scaler_width_ = decoded.width;
        scaler_height_ = decoded.height;
        output_full_range_ = true;
        return ok();
    }
    const auto source = static_cast<AVPixelFormat>(decoded.format);
    scaler_.reset(ffmpeg_compat::same_size_scaler(decoded.width, decoded.height, source, target_format(format_),
                                                  SWS_BILINEAR, scaler_threads(source, format_)));
    target_.reset(av_frame_alloc());
    if (!scaler_ || !target_) {
        const int error = scaler_ ? AVERROR(ENOMEM) : AVERROR(EINVAL);
        scaler_.reset();
        return fail(decode_error(error));
    }
    scaler_format_ = decoded.format;
    scaler_width_ = decoded.width;
    scaler_height_ = decoded.height;
    const int source_full = is_full_range(decoded.format, decoded.color_range) ? 1 : 0;
    if (format_ == PixelFormat::Rgba) {
        const int* coefficients = sws_getCoefficients(sws_coefficient_set(choose_matrix(decoded.colorspace, decoded.height)));
        sws_setColorspaceDetails(scaler_.get(), coefficients, source_full, coefficients, 1, 0, 1 << 16, 1 << 16);
        output_full_range_ = true;
    } else {
        output_full_range_ = keep_source_range_in_nv12(decoded.format, source_full != 0);
    }
    return ok();
}

// The scaler counts NV12 as limited range and would squeeze a full-range source into it, while
// the frame still says full range. A YUV source keeps its own range instead, so the NV12 bytes
// are what the frame's range flag says; an RGB source becomes limited-range NV12.
bool FfmpegDecoder::keep_source_range_in_nv12(int source_format, bool source_full) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source_format));
    const bool rgb_source = desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    const bool full = source_full && !rgb_source;
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // Its answer for a YUV-to-YUV scaler is -1 even though the ranges are taken.
    (void)sws_setColorspaceDetails(scaler_.get(), coefficients, full ? 1 : 0, coefficients, full ? 1 : 0, 0, 1 << 16,
                                   1 << 16);
    return full;
}

VoidResult FfmpegDecoder::scale_into(const AVFrame& decoded, std::uint8_t* const planes[2], const int strides[2]) {
    AVFrame& target = *target_;
    target.format = target_format(format_);
    target.width = decoded.width;
    target.height = decoded.height;
    const int plane_count = format_ == PixelFormat::Rgba ? 1 : 2;
    for (int i = 0; i < plane_count; ++i) {
        target.data[i] = planes[i];
        target.linesize[i] = strides[i];
    }
    // The scaler only checks that the target has a buffer; the planes above are what it writes.
    target.buf[0] = borrowed(planes[0], static_cast<std::size_t>(strides[0]) * static_cast<std::size_t>(decoded.height));
    if (!target.buf[0]) return fail(decode_error(AVERROR(ENOMEM)));
    const int rc = sws_scale_frame(scaler_.get(), &target, &decoded);
    av_frame_unref(&target);
    if (rc < 0) return fail(decode_error(rc));
    return ok();
}

VoidResult FfmpegDecoder::convert_rgba(const AVFrame& decoded, FrameData::Rgba& into) {
    const auto width = static_cast<std::size_t>(decoded.width);
    const auto height = static_cast<std::size_t>(decoded.height);
    const std::size_t row_bytes = width * 4;
    std::uint8_t* packed = sized(into.data, row_bytes * height);
    if (copy_packed_rgba(decoded, packed)) return ok();
    const int stride = aligned_strides(AV_PIX_FMT_RGBA, decoded.width)[0];
    if (static_cast<std::size_t>(stride) == row_bytes) {
        std::uint8_t* const planes[2] = {packed, nullptr};
        const int strides[2] = {stride, 0};
        return scale_into(decoded, planes, strides);
    }
    if (!staging_) {
        ffmpeg::FrameHandle staging(av_frame_alloc());
        if (!staging) return fail(decode_error(AVERROR(ENOMEM)));
        staging->format = AV_PIX_FMT_RGBA;
        staging->width = decoded.width;
        staging->height = decoded.height;
        if (const int rc = av_frame_get_buffer(staging.get(), kPlaneAlign); rc < 0) return fail(decode_error(rc));
        staging_ = std::move(staging);
    }
    std::uint8_t* const planes[2] = {staging_->data[0], nullptr};
    const int strides[2] = {staging_->linesize[0], 0};
    if (auto scaled = scale_into(decoded, planes, strides); !scaled) return scaled;
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(packed + row * row_bytes, staging_->data[0] + row * static_cast<std::size_t>(staging_->linesize[0]),
                    row_bytes);
    return ok();
}

VoidResult FfmpegDecoder::convert_nv12(const AVFrame& decoded, FrameData::Nv12& into) {
    const auto strides = aligned_strides(AV_PIX_FMT_NV12, decoded.width);
    const auto height = static_cast<std::size_t>(decoded.height);
    std::uint8_t* const planes[2] = {sized(into.y, static_cast<std::size_t>(strides[0]) * height),
                                     sized(into.uv, static_cast<std::size_t>(strides[1]) * ((height + 1) / 2))};
    const int plane_strides[2] = {strides[0], strides[1]};
    if (auto scaled = scale_into(decoded, planes, plane_strides); !scaled) return scaled;
    into.y_stride = static_cast<std::uint32_t>(strides[0]);
    into.uv_stride = static_cast<std::uint32_t>(strides[1]);
    into.full_range = output_full_range_;
    into.matrix = choose_matrix(decoded.colorspace, decoded.height);
    return ok();
}

AVRational FfmpegDecoder::frame_rate() const {
    const AVStream& stream = *stream_.input()->streams[stream_.stream_index()];
    for (const AVRational rate : {stream.avg_frame_rate, stream.r_frame_rate})
        if (rate.num > 0 && rate.den > 0) return rate;
    return kFallbackFrameRate;
}

bool FfmpegDecoder::stream_has_times() const {
    return stream_.input()->streams[stream_.stream_index()]->start_time != AV_NOPTS_VALUE;
}

double FfmpegDecoder::frame_time(const AVFrame& decoded) {
    if (decoded.best_effort_timestamp != AV_NOPTS_VALUE) {
        last_known_time_ = stream_.seconds_from_start(decoded.best_effort_timestamp);
        frames_since_known_ = 0;
        return *last_known_time_;
    }
    if (!last_known_time_) {
        last_known_time_ = 0.0;
        frames_since_known_ = 0;
        return 0.0;
    }
    // Counted from the last known time rather than added up frame by frame, so that the n-th
    // frame's time is as exact as n frames' duration can be.
    frames_since_known_ += 1;
    const AVRational rate = frame_rate();
    return *last_known_time_ + static_cast<double>(frames_since_known_) * rate.den / rate.num;
}

Result<VideoFrame> FfmpegDecoder::convert(const AVFrame& decoded) {
    const double pts = frame_time(decoded);
    if (scaler_format_ < 0) {
        if (auto made = prepare_conversion(decoded); !made) return fail(std::move(made).error());
    } else if (decoded.format != scaler_format_ || decoded.width != scaler_width_ || decoded.height != scaler_height_) {
        return fail(decode_error(AVERROR_INPUT_CHANGED));
    }

    VideoFrame frame;
    frame.pixels = spare_pixels();
    frame.pts = pts;
    frame.width = static_cast<std::uint32_t>(decoded.width);
    frame.height = static_cast<std::uint32_t>(decoded.height);
    frame.shape = display_shape_of(*stream_.input(), stream_.stream_index(), decoded);
    VoidResult converted = format_ == PixelFormat::Rgba ? convert_rgba(decoded, std::get<FrameData::Rgba>(frame.pixels.form))
                                                        : convert_nv12(decoded, std::get<FrameData::Nv12>(frame.pixels.form));
    if (!converted) return fail(std::move(converted).error());
    return frame;
}

VoidResult FfmpegDecoder::seek(double seconds) {
    return seek_within(seconds, file_timestamp(seconds));
}

std::int64_t FfmpegDecoder::file_timestamp(double seconds) const {
    return stream_.media_start() + static_cast<std::int64_t>(std::llround(seconds * 1'000'000.0));
}

VoidResult FfmpegDecoder::seek_within(double seconds, std::int64_t latest) {
    const auto target = file_timestamp(seconds);
    AVIOContext* io = stream_.input()->pb;
    const bool sticky_exit = io && io->error == AVERROR_EXIT;
    if (sticky_exit) {
        io->error = 0;
        io->eof_reached = 0;
    }
    // A stream whose packets carry no times has no point to find by time (FFmpeg's search for
    // one reads to the end of the file, and fails there): its start, where its first frame is at
    // 0, is the one point whose time is known.
    const int rc = stream_has_times() ? avformat_seek_file(stream_.input(), -1, 0, target, latest, 0)
                                      : avformat_seek_file(stream_.input(), -1, 0, 0, 0, AVSEEK_FLAG_BYTE);
    if (rc < 0) {
        if (sticky_exit) {
            io->eof_reached = 1;
            io->error = AVERROR_EXIT;
        }
        return fail(decode_error(rc));
    }
    stream_.restart_after_seek();
    last_known_time_.reset();
    return ok();
}

}  // namespace strandel
