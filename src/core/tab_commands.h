// The tab commands: `start_preview_session` starts a tab's next preview session and cleans up
// the previous one; `close_tab` stops the tab's native player, withdraws its local-file grant,
// closes it for good and cleans up its preview work. Both run as command tasks on the runtime
// and hand the slow clean-up to the blocking pool, holding no lock while they wait.
#pragma once

#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/command.h"
#include "core/dispatcher.h"

namespace kelvoro {

// What `close_tab` needs from the native player, registered among the application's states
// under this type: `stop` stops the tab's player, if any, and completes only once it is stopped
// and removed (succeeding at once when the tab has none). Called from command tasks. `stop`
// should hand back the awaitable of a coroutine function, not be a capturing coroutine lambda
// itself, whose captures would not outlive its first suspension.
struct TabPlayerStop {
    std::function<asio::awaitable<AppStatus>(AppHandle& app, std::uint64_t tab_id)> stop;
};

asio::awaitable<Answer> start_preview_session(Args args, AppHandle& app);
asio::awaitable<Answer> close_tab(Args args, AppHandle& app);

void register_tab_commands(Dispatcher& d);

}  // namespace kelvoro
