/*
 * Reads the four numbers into one array in a fixed order, whichever JSON form they came in, and
 * builds the rectangle from it; the first problem met ends the reading with its text.
 */
#include "native_player/canvas_rect_json.h"

#include <array>

namespace kelvoro {

namespace {

// The order here sets each value's index, so it must match the array form and from_values.
constexpr std::array<const char*, 4> kFields = {"x", "y", "width", "height"};

PlayerCanvasRect from_values(const std::array<double, 4>& v) { return {v[0], v[1], v[2], v[3]}; }

}  // namespace

common::Expected<PlayerCanvasRect, std::string> json_to_player_canvas_rect(const nlohmann::json& v) {
    std::array<double, 4> values{};
    if (v.is_object()) {
        // Looks up only the known keys, so extra ones are ignored.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto it = v.find(kFields[i]);
            if (it == v.end()) return common::unexpected("missing field `" + std::string(kFields[i]) + "`");
            auto number = json_to_f64(*it);
            if (!number) return common::unexpected(number.error());
            values[i] = *number;
        }
        return from_values(values);
    }
    if (v.is_array()) {
        // The length must match exactly: three numbers give "invalid length 3".
        if (v.size() != kFields.size())
            return common::unexpected("invalid length " + std::to_string(v.size()) +
                                      ", expected struct PlayerCanvasRect with 4 elements");
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto number = json_to_f64(v[i]);
            if (!number) return common::unexpected(number.error());
            values[i] = *number;
        }
        return from_values(values);
    }
    return common::unexpected("invalid type: " + describe_json(v) + ", expected struct PlayerCanvasRect");
}

}  // namespace kelvoro
