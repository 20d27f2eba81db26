// The FFmpeg headers the engine uses, and every difference between the FFmpeg versions the
// engine builds against (5.1 and 8). Nothing else in the engine tests library versions.
// Any thread: these are pure helpers over FFmpeg objects owned by the caller.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>

namespace strandel::ffmpeg_compat {

// The channel-layout API (AVChannelLayout, ch_layout, swr_alloc_set_opts2) arrived in 5.1, and
// the old fields are deprecated there and gone by 8; the engine uses only the new API.
static_assert(LIBAVUTIL_VERSION_MAJOR >= 57 && LIBAVCODEC_VERSION_MAJOR >= 59,
              "the engine needs FFmpeg 5.1 or newer");

inline int channel_count(const AVCodecContext* context) {
    return context->ch_layout.nb_channels;
}

// A same-size scaler that converts each picture on `threads` threads (0: as many as the library
// counts cores). Since 5.0 the scaler takes a "threads" option before it is initialised, and only
// the frame API (sws_scale_frame) spreads a picture over them; 8 keeps both. Null on failure.
inline SwsContext* same_size_scaler(int width, int height, AVPixelFormat from, AVPixelFormat to, int flags,
                                    int threads) {
    SwsContext* context = sws_alloc_context();
    if (context == nullptr) return nullptr;
    const bool set = av_opt_set_int(context, "srcw", width, 0) >= 0 && av_opt_set_int(context, "srch", height, 0) >= 0 &&
                     av_opt_set_int(context, "src_format", from, 0) >= 0 &&
                     av_opt_set_int(context, "dstw", width, 0) >= 0 && av_opt_set_int(context, "dsth", height, 0) >= 0 &&
                     av_opt_set_int(context, "dst_format", to, 0) >= 0 &&
                     av_opt_set_int(context, "sws_flags", flags, 0) >= 0 &&
                     av_opt_set_int(context, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    return context;
}

// The stream's display matrix (nine values, as libavutil/display.h describes them), or null when
// the file gives none. Stream side data moved into the codec parameters (coded_side_data) in
// 6.1, and the stream's own accessor is gone by 8.
inline const std::int32_t* stream_display_matrix(const AVStream* stream) {
    constexpr std::size_t kMatrixBytes = 9 * sizeof(std::int32_t);
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 100)
    const AVCodecParameters* parameters = stream->codecpar;
    const AVPacketSideData* side = av_packet_side_data_get(parameters->coded_side_data, parameters->nb_coded_side_data,
                                                           AV_PKT_DATA_DISPLAYMATRIX);
    if (side == nullptr || side->data == nullptr || side->size < kMatrixBytes) return nullptr;
    return reinterpret_cast<const std::int32_t*>(side->data);
#else
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data == nullptr || size < kMatrixBytes) return nullptr;
    return reinterpret_cast<const std::int32_t*>(data);
#endif
}

}  // namespace strandel::ffmpeg_compat
