// Which demuxer reads a person's media file, found in this process by reading the file's first
// bytes through the engine's own reader, which opens nothing else. A format that lists other
// files or addresses (a playlist, a manifest, a list of files to play in turn, and the like) is
// refused: such a file is not a media file of its own. The tool jobs ask this before they start
// a tool on a file, and hand the tool the name found so that it cannot choose another format.
// Stateless; any thread (it blocks on the file).
#pragma once

#include <optional>
#include <string>

#include "strandel/error.h"

namespace strandel {

// The short name of the demuxer FFmpeg chooses for the file at `path`, as a tool's `-f` option
// takes it ("mov" for "mov,mp4,m4a,3gp,3g2,mj2"); none when no demuxer recognises the file.
// Open errors: "not a media file: ..." for a format that lists other files or addresses,
// "not a regular file", or the system's text for a file that cannot be read.
Result<std::optional<std::string>> find_media_format(const std::string& path);

}  // namespace strandel
