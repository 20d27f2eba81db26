// The tab commands: `start_preview_session` starts a tab's next preview session and cleans up
// the previous one; `close_tab` stops the tab's native player, withdraws its local-file grant,
// closes it for good and cleans up its preview work. Both run as command tasks on the runtime
// and hand the slow clean-up to the blocking pool, holding no lock while they wait.
#pragma once

#include <asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/command.h"
#include "core/dispatcher.h"
#include "core/tab_player_stop.h"

namespace kelvoro {

asio::awaitable<Answer> start_preview_session(Args args, AppHandle& app);
asio::awaitable<Answer> close_tab(Args args, AppHandle& app);

void register_tab_commands(Dispatcher& d);

}  // namespace kelvoro
