// The eight player commands (start, rectangle, playing, seek, volume, checkerboard, visibility,
// stop) and the tab-closing stop that `close_tab` shares. Registered once at start-up; the
// handlers run as command tasks and never touch a player's GPU objects.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/command.h"
#include "core/dispatcher.h"

namespace kelvoro {

class NativePlayerState;

void register_player_commands(Dispatcher& dispatcher);

// `stop_native_player`'s steps for one tab: drops its pending rectangle, removes its player
// and stops it on the blocking pool. `close_tab` runs this and ignores the result.
asio::awaitable<AppStatus> stop_tab_player(AppHandle& app, NativePlayerState& state, std::uint64_t tab_id);

}  // namespace kelvoro
