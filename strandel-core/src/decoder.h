// FfmpegDecoder turns the video stream of one media file into VideoFrames in the requested
// pixel format. It runs only on the thread that owns it (the session thread, or the caller of
// the probe open).
#pragma once

#include <optional>
#include <string>

#include "backend/ffmpeg/stream_decoder.h"
#include "strandel/frame.h"

namespace strandel {

class FfmpegDecoder {
public:
    // Opens the file and its best video stream. Open errors carry FFmpeg's text, or
    // "no video stream found".
    static Result<FfmpegDecoder> open_inner(const std::string& path, PixelFormat format);

    // The next frame, none at the end of the stream, or a Decode error (the decoder stays usable).
    Result<std::optional<VideoFrame>> next_frame();

    // Seeks every stream to the nearest point at or after 0 and at or before `seconds`, then
    // restarts decoding from there. A failure leaves the decoder as it was.
    VoidResult seek(double seconds);

    // The container's duration in microseconds (AV_NOPTS_VALUE when it does not know).
    std::int64_t container_duration() const;

private:
    FfmpegDecoder(ffmpeg::StreamDecoder stream, PixelFormat format);

    Result<VideoFrame> convert(const AVFrame& decoded);
    VoidResult make_scaler(const AVFrame& decoded);
    bool keep_source_range_in_nv12(int source_format, bool source_full);

    ffmpeg::StreamDecoder stream_;
    PixelFormat format_;
    ffmpeg::ScalerHandle scaler_;
    // The source the scaler was made for; a later frame that differs is refused.
    int scaler_format_ = -1;
    int scaler_width_ = 0;
    int scaler_height_ = 0;
    // Whether the converted pixels are full range (always so for RGBA).
    bool output_full_range_ = false;
};

// The YUV matrix for a colour space (AVColorSpace numbering) and picture height.
ColorMatrix choose_matrix(int color_space, int height);

// The swscale coefficient set for a matrix (SWS_CS_ITU601, SWS_CS_ITU709 or SWS_CS_BT2020).
int sws_coefficient_set(ColorMatrix matrix);

// Whether a decoded picture is full (JPEG) range: a YUVJ pixel format or a JPEG colour range.
bool is_full_range(int pixel_format, int color_range);

}  // namespace strandel
