// What `close_tab` needs from the native player: stopping one tab's player. The core owns this
// interface so that it does not depend on the player; the native player implements it
// (native_player/tab_player_stop.h) and start-up registers that among the application's states
// under this type. Called from command tasks.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/command.h"

namespace kelvoro {

class TabPlayerStop {
public:
    virtual ~TabPlayerStop() = default;

    // Stops the tab's player, if any, and completes only once it is stopped and removed
    // (succeeding at once when the tab has none).
    virtual asio::awaitable<AppStatus> stop(AppHandle& app, std::uint64_t tab_id) = 0;
};

}  // namespace kelvoro
