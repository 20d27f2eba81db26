// The native player's side of the core's `TabPlayerStop`: `close_tab` stops a tab's player with
// the steps of `stop_native_player`. Registered among the application's states at start-up;
// called from command tasks.
#pragma once

#include <memory>

#include "core/tab_player_stop.h"

namespace kelvoro {

class NativePlayerState;

class NativeTabPlayerStop final : public TabPlayerStop {
public:
    explicit NativeTabPlayerStop(std::shared_ptr<NativePlayerState> players) : players_(std::move(players)) {}

    asio::awaitable<AppStatus> stop(AppHandle& app, std::uint64_t tab_id) override;

private:
    std::shared_ptr<NativePlayerState> players_;
};

}  // namespace kelvoro
