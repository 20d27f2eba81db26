#include "decoder.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace strandel {

using ffmpeg::error_text;

namespace {

StrandelError decode_error(int code) {
    return StrandelError::decode(error_text(code));
}

std::vector<std::uint8_t> copy_plane(const std::uint8_t* data, std::size_t bytes) {
    return std::vector<std::uint8_t>(data, data + bytes);
}

FrameData::Rgba packed_rgba(const AVFrame& converted) {
    const auto row_bytes = static_cast<std::size_t>(converted.width) * 4;
    FrameData::Rgba rgba;
    rgba.data.reserve(row_bytes * static_cast<std::size_t>(converted.height));
    for (int row = 0; row < converted.height; ++row) {
        const std::uint8_t* start = converted.data[0] + static_cast<std::ptrdiff_t>(row) * converted.linesize[0];
        rgba.data.insert(rgba.data.end(), start, start + row_bytes);  // appends without zero-filling first
    }
    return rgba;
}

FrameData::Nv12 nv12_planes(const AVFrame& converted, const AVFrame& decoded, bool full_range) {
    const auto y_stride = static_cast<std::uint32_t>(converted.linesize[0]);
    const auto uv_stride = static_cast<std::uint32_t>(converted.linesize[1]);
    const auto height = static_cast<std::size_t>(converted.height);
    FrameData::Nv12 nv12;
    nv12.y = copy_plane(converted.data[0], y_stride * height);
    nv12.uv = copy_plane(converted.data[1], uv_stride * ((height + 1) / 2));
    nv12.y_stride = y_stride;
    nv12.uv_stride = uv_stride;
    nv12.full_range = full_range;
    nv12.matrix = choose_matrix(decoded.colorspace, decoded.height);
    return nv12;
}

}  // namespace

ColorMatrix choose_matrix(int color_space, int height) {
    switch (color_space) {
        case AVCOL_SPC_BT709:
            return ColorMatrix::Bt709;
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
            return ColorMatrix::Bt601;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return ColorMatrix::Bt2020;
        default:
            break;
    }
    if (color_space > 18) return ColorMatrix::Bt709;
    return height < 720 ? ColorMatrix::Bt601 : ColorMatrix::Bt709;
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

bool is_full_range(int pixel_format, int color_range) {
    switch (pixel_format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
            return true;
        default:
            return color_range == AVCOL_RANGE_JPEG;
    }
}

FfmpegDecoder::FfmpegDecoder(ffmpeg::StreamDecoder stream, PixelFormat format)
    : stream_(std::move(stream)), format_(format) {}

Result<FfmpegDecoder> FfmpegDecoder::open_inner(const std::string& path, PixelFormat format) {
    auto stream = ffmpeg::StreamDecoder::open(path, AVMEDIA_TYPE_VIDEO);
    if (!stream) return fail(std::move(stream).error());
    if (!*stream) return fail(StrandelError::open("no video stream found"));
    return FfmpegDecoder(std::move(**stream), format);
}

std::int64_t FfmpegDecoder::container_duration() const {
    return stream_.input()->duration;
}

Result<std::optional<VideoFrame>> FfmpegDecoder::next_frame() {
    auto decoded = stream_.next_decoded_frame();
    if (!decoded) return fail(std::move(decoded).error());
    if (!*decoded) return std::optional<VideoFrame>{};
    auto frame = convert(**decoded);
    if (!frame) return fail(std::move(frame).error());
    return std::optional<VideoFrame>(std::move(*frame));
}

VoidResult FfmpegDecoder::make_scaler(const AVFrame& decoded) {
    const AVPixelFormat target = format_ == PixelFormat::Rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_NV12;
    scaler_.reset(sws_getContext(decoded.width, decoded.height, static_cast<AVPixelFormat>(decoded.format),
                                 decoded.width, decoded.height, target, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_) return fail(decode_error(AVERROR(EINVAL)));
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

Result<VideoFrame> FfmpegDecoder::convert(const AVFrame& decoded) {
    const double pts = ffmpeg::timestamp_seconds(decoded.best_effort_timestamp, stream_.time_base());
    if (!scaler_) {
        if (auto made = make_scaler(decoded); !made) return fail(std::move(made).error());
    } else if (decoded.format != scaler_format_ || decoded.width != scaler_width_ || decoded.height != scaler_height_) {
        return fail(decode_error(AVERROR_INPUT_CHANGED));
    }

    ffmpeg::FrameHandle converted(av_frame_alloc());
    if (!converted) return fail(decode_error(AVERROR(ENOMEM)));
    converted->format = format_ == PixelFormat::Rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_NV12;
    converted->width = decoded.width;
    converted->height = decoded.height;
    if (const int rc = av_frame_get_buffer(converted.get(), 32); rc < 0) return fail(decode_error(rc));
    const int rows = sws_scale(scaler_.get(), decoded.data, decoded.linesize, 0, decoded.height, converted->data,
                               converted->linesize);
    if (rows <= 0) return fail(decode_error(rows < 0 ? rows : AVERROR_EXTERNAL));

    VideoFrame frame;
    frame.pts = pts;
    frame.width = static_cast<std::uint32_t>(converted->width);
    frame.height = static_cast<std::uint32_t>(converted->height);
    if (format_ == PixelFormat::Rgba)
        frame.pixels.form = packed_rgba(*converted);
    else
        frame.pixels.form = nv12_planes(*converted, decoded, output_full_range_);
    return frame;
}

VoidResult FfmpegDecoder::seek(double seconds) {
    const auto target = static_cast<std::int64_t>(std::llround(seconds * 1'000'000.0));
    AVIOContext* io = stream_.input()->pb;
    const bool sticky_exit = io && io->error == AVERROR_EXIT;
    if (sticky_exit) {
        io->error = 0;
        io->eof_reached = 0;
    }
    const int rc = avformat_seek_file(stream_.input(), -1, 0, target, std::numeric_limits<std::int64_t>::max(), 0);
    if (rc < 0) {
        if (sticky_exit) {
            io->eof_reached = 1;
            io->error = AVERROR_EXIT;
        }
        return fail(decode_error(rc));
    }
    stream_.restart_after_seek();
    return ok();
}

}  // namespace strandel
