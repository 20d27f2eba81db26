/*
 * Builds the JSON objects for the two player events, turning the members into the camel-case keys
 * the page receives.
 */
#include "native_player/events.h"

namespace kelvoro {

nlohmann::json PlaybackStatus::to_json() const {
    nlohmann::json j;
    j["tabId"] = tab_id;
    j["playing"] = playing;
    j["currentTime"] = current_time;
    j["duration"] = duration;
    j["hasAlpha"] = has_alpha;
    return j;
}

nlohmann::json FirstFrameEvent::to_json() const { return {{"tabId", tab_id}}; }

}  // namespace kelvoro
