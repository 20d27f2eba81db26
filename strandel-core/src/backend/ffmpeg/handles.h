// Owning handles for FFmpeg objects, and FFmpeg's text for an error code with the engine's errors
// built from it. Used only by the decoders on the thread that owns them.
#pragma once

#include <memory>
#include <string>

#include "backend/ffmpeg/compat.h"
#include "strandel/error.h"

namespace strandel::ffmpeg {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

using FormatHandle = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecHandle = std::unique_ptr<AVCodecContext, CodecFreer>;
using FrameHandle = std::unique_ptr<AVFrame, FrameFreer>;
using PacketHandle = std::unique_ptr<AVPacket, PacketFreer>;
using ScalerHandle = std::unique_ptr<SwsContext, ScalerFreer>;
using ResamplerHandle = std::unique_ptr<SwrContext, ResamplerFreer>;

// FFmpeg's description of an error code, as av_strerror gives it.
std::string error_text(int code);

// The engine's Open and Decode errors for an FFmpeg error code, with FFmpeg's description.
StrandelError open_error(int code);
StrandelError decode_error(int code);

// A media timestamp in seconds: ts x num / den in f64 (product first), 0 without a timestamp.
double timestamp_seconds(std::int64_t ts, AVRational time_base);

// avdevice_register_all, done once per process before any decoder opens (the device library
// is loaded for it then).
void register_libraries();

}  // namespace strandel::ffmpeg
