// The real player services: the engine's `Session` for the media, the native view in the main
// window for the picture and the `VideoRenderer` to draw it. `obtain_surface` runs on the main
// thread; everything else on the player thread that owns it.
#pragma once

#include "native_player/player_registry.h"

namespace kelvoro {

PlayerServices real_player_services();

}  // namespace kelvoro
