// The real player services: the engine's `Session` for the media, the native view in the main
// window for the picture and the `VideoRenderer` to draw it. `obtain_surface` runs on the main
// thread; everything else on the player thread that owns it.
#pragma once

#include <optional>
#include <string>

#include "native_player/player_registry.h"
#include "strandel/session.h"
#include "video/probe.h"

namespace kelvoro {

PlayerServices real_player_services();

// The metadata a probe of the file at `path` gives, read from the stream as the engine opened
// it, value for value as the probe's report reads; none where the two could differ: the played
// stream is not the file's first video stream, or the container's duration is unknown or zero.
std::optional<VideoMetadata> metadata_of_stream(const strandel::StreamFormat& stream, const std::string& path);

}  // namespace kelvoro
