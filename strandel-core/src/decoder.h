// FfmpegDecoder turns the video stream of one media file into VideoFrames in the requested
// pixel format. It runs only on the thread that owns it (the session thread, or the caller of
// the probe open).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/ffmpeg/stream_decoder.h"
#include "strandel/colour.h"
#include "strandel/frame.h"
#include "strandel/session.h"

namespace strandel {

class FfmpegDecoder {
public:
    // Opens the file and its best video stream, decoding on FFmpeg's automatic thread count
    // unless told otherwise. Open errors carry FFmpeg's text, or "no video stream found".
    static Result<FfmpegDecoder> open_inner(const std::string& path, PixelFormat format,
                                            ffmpeg::DecoderThreads threads = ffmpeg::DecoderThreads::Auto);
    // The same over a file already open (see file()): the file it opened, whatever has become
    // of its name since.
    static Result<FfmpegDecoder> open_file(std::shared_ptr<const ffmpeg::InputFile> file, PixelFormat format,
                                           ffmpeg::DecoderThreads threads = ffmpeg::DecoderThreads::Auto);

    // The file this decoder reads, for opening it again after this decoder is gone.
    const std::shared_ptr<const ffmpeg::InputFile>& file() const { return stream_.file(); }

    // Delivers frames in `format` instead of the one it was opened for; before the first frame only.
    void set_format(PixelFormat format) { format_ = format; }

    // The next frame, none at the end of the stream, or a Decode error (the decoder stays usable).
    Result<std::optional<VideoFrame>> next_frame();

    // Seeks every stream to the last point at or before `seconds` from which decoding can
    // start, then restarts decoding there: the first frame is at or before `seconds` (or, where
    // the demuxer lands between key frames, the first one after the next key frame). Frames
    // before the target come out as well; skipping them is the caller's. A failure leaves the
    // decoder as it was. A stream whose frames carry no times (a raw H.264 stream) has no point
    // to seek to but its start: this seek goes there.
    VoidResult seek(double seconds);

    // The video stream's pixel format name and size as the file describes them.
    StreamFormat stream_format() const;

    // The container's duration in microseconds (AV_NOPTS_VALUE when it does not know).
    std::int64_t container_duration() const;

    // The threads the video decoder runs on (1 when it decodes on the caller's thread alone).
    int decoding_threads() const;

    // Takes back the pixels of a frame its receiver is done with: later frames are converted
    // into these buffers instead of fresh ones. A few are kept; the rest are released.
    void recycle(FrameData&& pixels);

private:
    FfmpegDecoder(ffmpeg::StreamDecoder stream, PixelFormat format);

    Result<VideoFrame> convert(const AVFrame& decoded);
    // The frame's time in seconds from the media's start. A frame without one (every frame of a
    // raw H.264 stream, the last of an AVI stream with B-frames flushed out of the decoder) comes
    // a frame after the one before it; the first since the last seek, or since the open, at 0.
    double frame_time(const AVFrame& decoded);
    // The stream's stated frame rate (average, else base), or 25 a second when it states none.
    AVRational frame_rate() const;
    // Whether the demuxer gives the stream's packets times: a raw stream's have none.
    bool stream_has_times() const;
    // Sets the conversion up for the first picture: the scaler, or none for HAP's packed RGBA.
    VoidResult prepare_conversion(const AVFrame& decoded);
    bool keep_source_range_in_nv12(int source_format, bool source_full);
    // Converts into the frame's own buffers where their rows can take the scaler's output as it
    // is, else through `staging_` with one row copy.
    VoidResult convert_rgba(const AVFrame& decoded, FrameData::Rgba& into);
    VoidResult convert_nv12(const AVFrame& decoded, FrameData::Nv12& into);
    VoidResult scale_into(const AVFrame& decoded, std::uint8_t* const planes[2], const int strides[2]);
    FrameData spare_pixels();
    // Seeks to the point nearest `seconds` (microseconds at most `latest`).
    VoidResult seek_within(double seconds, std::int64_t latest);
    // The file's own time, in microseconds, of `seconds` from the media's start.
    std::int64_t file_timestamp(double seconds) const;

    ffmpeg::StreamDecoder stream_;
    PixelFormat format_;
    ffmpeg::ScalerHandle scaler_;
    ffmpeg::FrameHandle target_;   // describes the buffers the scaler writes into; owns none of them
    ffmpeg::FrameHandle staging_;  // the scaler's own buffer for rows that need padding; made once
    std::vector<FrameData> spare_;
    // The source the scaler was made for; a later frame that differs is refused.
    int scaler_format_ = -1;
    int scaler_width_ = 0;
    int scaler_height_ = 0;
    // Whether the converted pixels are full range (always so for RGBA).
    bool output_full_range_ = false;
    // The last time a frame converted since the last seek carried (0 for a first frame without
    // one), and how many frames without times came after it.
    std::optional<double> last_known_time_;
    std::int64_t frames_since_known_ = 0;
};

// Copies `pixels` pixels of 4 bytes (R, G, B, then a byte that means nothing) from `source` to
// `target` with that fourth byte made opaque alpha (255). The two ranges may not overlap.
void copy_opaque(const std::uint8_t* source, std::uint8_t* target, std::size_t pixels);

// The scaler's thread count for a conversion: 1 where the scaler only moves bytes (8-bit 4:2:0
// planes or NV12 into NV12, H.264's usual case), which one thread does faster than several and
// without their start-up (tens of milliseconds before the first frame); otherwise 0, one per core.
int scaler_threads(AVPixelFormat source, PixelFormat target);

// The turn a display matrix (nine values as libavutil/display.h describes them) asks for, to the
// nearest quarter turn, with its mirrored forms; square pixels. None (null) asks for no turn.
DisplayShape turn_of_display_matrix(const std::int32_t* matrix);

// How a decoded picture of the input's stream is shown: the sample aspect ratio the stream or the
// picture gives (the stream's first) and the stream's display matrix.
DisplayShape display_shape_of(const AVFormatContext& input, int stream_index, const AVFrame& decoded);

// The swscale coefficient set for a matrix (SWS_CS_ITU601, SWS_CS_ITU709 or SWS_CS_BT2020).
int sws_coefficient_set(ColorMatrix matrix);

}  // namespace strandel
