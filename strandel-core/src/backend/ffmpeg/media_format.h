// Finding a file's demuxer through a reader of the engine's own, with the formats that list other
// files or addresses refused by name. Used by the thread that owns the reader.
#pragma once

#include <string>

#include "backend/ffmpeg/compat.h"
#include "strandel/error.h"

namespace strandel::ffmpeg {

// The demuxer FFmpeg chooses for what `reader` reads (from its first byte; `path` is only the
// extension hint), probed as avformat_open_input probes; the reader is left at the file's start
// with what the probe read still buffered. Open errors: FFmpeg's text when no demuxer recognises
// the file, "not a media file: ..." for a format that lists other files or addresses.
Result<const AVInputFormat*> probe_media_format(AVIOContext* reader, const std::string& path);

// Whether `format`, reading the file named `path`, would read other files or addresses: a
// playlist, a manifest, a list of files, a session description, a script, or an image named as a
// pattern of numbered or matching files.
bool reads_other_inputs(const AVInputFormat& format, const std::string& path);

}  // namespace strandel::ffmpeg
