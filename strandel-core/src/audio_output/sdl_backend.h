// The audio library backend over SDL2: the default output device of SDL's audio driver
// (PulseAudio, PipeWire, ALSA, ... or the dummy and disk drivers when SDL_AUDIODRIVER says so).
// Threads: as audio_backend.h; SDL's own set-up and tear-down calls are serialised here.
#pragma once

#include <memory>

#include "audio_output/audio_backend.h"

namespace strandel::audio_backend {

// The SDL2 host. SDL's audio subsystem starts at the first use that finds a usable driver and
// stays up for the life of the process, so the driver is chosen once per process.
std::shared_ptr<AudioHost> sdl_host();

}  // namespace strandel::audio_backend
