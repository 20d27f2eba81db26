/*
 * Checks how a JSON array becomes a player rectangle: negatives and fractions pass through as
 * doubles, 1e3 reads as 1000, and an array of five elements is refused with an error text.
 */
#include "native_player/canvas_rect_json.h"

#include <gtest/gtest.h>

namespace kelvoro {
namespace {

TEST(CanvasRectJson, IntegersAndFractionsBecomeDoublesWithoutRangeChecks) {
    auto r = json_to_player_canvas_rect(nlohmann::json::parse(R"([-5, 0.5, 1e3, -2])"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PlayerCanvasRect{-5, 0.5, 1000, -2}));
    auto too_long = json_to_player_canvas_rect(nlohmann::json::parse("[1, 2, 3, 4, 5]"));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "invalid length 5, expected struct PlayerCanvasRect with 4 elements");
}

}  // namespace
}  // namespace kelvoro
