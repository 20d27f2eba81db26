#include "native_player/tab_player_stop.h"

#include "native_player/commands.h"

namespace kelvoro {

// Not a coroutine itself: it hands back the awaitable of `stop_tab_player`, which keeps its own
// arguments; the registry outlives every command task.
asio::awaitable<AppStatus> NativeTabPlayerStop::stop(AppHandle& app, std::uint64_t tab_id) {
    return stop_tab_player(app, *players_, tab_id);
}

}  // namespace kelvoro
