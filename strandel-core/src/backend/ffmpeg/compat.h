// The FFmpeg headers the engine uses, and every difference between the FFmpeg versions the
// engine builds against (5.1 and 8). Nothing else in the engine tests library versions.
// Any thread: these are pure helpers over FFmpeg objects owned by the caller.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>

namespace strandel::ffmpeg_compat {

// The channel-layout API (AVChannelLayout, ch_layout, swr_alloc_set_opts2) arrived in 5.1, and
// the old fields are deprecated there and gone by 8; the engine uses only the new API.
static_assert(LIBAVUTIL_VERSION_MAJOR >= 57 && LIBAVCODEC_VERSION_MAJOR >= 59,
              "the engine needs FFmpeg 5.1 or newer");

inline int channel_count(const AVCodecContext* context) {
    return context->ch_layout.nb_channels;
}

}  // namespace strandel::ffmpeg_compat
