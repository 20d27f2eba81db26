// Reading a `PlayerCanvasRect` command argument from its two JSON forms (an object with the
// keys "x", "y", "width", "height", or an array of those four numbers in that order), with the
// shell's rejection texts. Pure functions; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "core/args.h"
#include "platform/view/player_canvas_rect.h"

namespace kelvoro {

common::Expected<PlayerCanvasRect, std::string> json_to_player_canvas_rect(const nlohmann::json& v);

template <>
struct ArgConverter<PlayerCanvasRect> {
    static auto convert(const nlohmann::json& v) { return json_to_player_canvas_rect(v); }
};

}  // namespace kelvoro
