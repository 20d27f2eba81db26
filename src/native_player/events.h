// The two events a player sends to the page: "native-player-status" with a `PlaybackStatus`
// and "native-player-first-frame" with a `FirstFrameEvent`. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvoro {

inline constexpr std::string_view kStatusEvent = "native-player-status";
inline constexpr std::string_view kFirstFrameEvent = "native-player-first-frame";

struct PlaybackStatus {
    std::uint64_t tab_id = 0;
    bool playing = false;       // the playing state the page asked for
    double current_time = 0.0;  // seconds
    double duration = 0.0;      // seconds, never negative
    bool has_alpha = false;

    // {"tabId", "playing", "currentTime", "duration", "hasAlpha"}.
    nlohmann::json to_json() const;
};

struct FirstFrameEvent {
    std::uint64_t tab_id = 0;

    // {"tabId"}.
    nlohmann::json to_json() const;
};

}  // namespace kelvoro
