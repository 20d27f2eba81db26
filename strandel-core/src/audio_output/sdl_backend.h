// The audio library backend over SDL2: the default output device of SDL's audio driver
// (PulseAudio, PipeWire, ALSA, ... or the dummy and disk drivers when SDL_AUDIODRIVER says so).
// Threads: as audio_backend.h; SDL's own set-up and tear-down calls are serialised here.
#pragma once

#include <memory>

#include "audio_output/audio_backend.h"

namespace strandel::audio_backend {

// The SDL2 host. Each device found through it holds SDL's audio subsystem open until it and
// every stream built on it are released, so the driver is chosen afresh on the next use.
std::shared_ptr<AudioHost> sdl_host();

}  // namespace strandel::audio_backend
