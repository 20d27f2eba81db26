/*
 * Compares the built context with literal expected values: the permission set, the development
 * policy's text and the window icon's pixels. The tests read one context from the support header
 * and change nothing in it, so their order does not matter. A deliberate change to the
 * configuration has to be repeated here.
 */
#include <set>

#include <gtest/gtest.h>

#include "config/tests/config_test_support.h"

namespace kelvoro::config {
namespace {

using testing::context;

TEST(Permissions, NinetyNineDistinctOperationsForTheMainWindowOnly) {
    const auto& set = context().permissions;
    EXPECT_EQ(set.operation_count(), 99u);
    std::set<std::string> names;
    for (const auto& group : set.groups)
        for (const auto& op : group.operations) {
            EXPECT_TRUE(op.starts_with(group.name + ":")) << op;
            names.insert(op);
        }
    // A name listed twice would still count in operation_count() but shrink this set below 99.
    EXPECT_EQ(names.size(), 99u);

    // The refused cases include near misses: a setter absent from an allowed group, and a group
    // name without an operation.
    const std::pair<std::string_view, bool> cases[] = {
        {"event:listen", true},      {"event:unlisten", true},   {"window:is_fullscreen", true},
        {"window:set_fullscreen", true}, {"dialog:open", true},  {"dialog:save", true},
        {"fs:read_text_file", true}, {"opener:open_url", true},  {"window:set_title", false},
        {"fs:write_text_file", false}, {"shell:execute", false}, {"event", false},
    };
    for (const auto& [op, allowed] : cases)
        EXPECT_EQ(set.allowing_group("main", op) != nullptr, allowed) << op;
    EXPECT_EQ(set.allowing_group("other", "event:listen"), nullptr);
}

TEST(Policies, DevelopmentPolicyAddsTheServerAndInlineScripts) {
    // Compares the whole text, so the order of directives and sources counts as well.
    EXPECT_EQ(csp_text(context().development_csp),
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 "
              "http://localhost:1420; script-src 'self' 'unsafe-eval' 'unsafe-inline'; "
              "style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://asset.localhost; "
              "img-src 'self' asset: http://asset.localhost data:");
}

TEST(WindowIcon, IsThe32PixelBundleIconAsStraightRgba) {
    const auto& icon = context().window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Four bytes per pixel, rows packed: (16, 4) starts at byte (4 × 32 + 16) × 4 = 576.
    auto pixel = [&](unsigned x, unsigned y) { return &icon.rgba[(y * 32 + x) * 4]; };
    EXPECT_EQ(pixel(0, 0)[3], 0);      // transparent corner
    EXPECT_EQ(pixel(16, 4)[3], 255);   // opaque blue edge
    // High blue with low red also shows the channel order; swapped channels would fail both
    // checks.
    EXPECT_GT(pixel(16, 4)[2], 200);
    EXPECT_LT(pixel(16, 4)[0], 80);
}

}  // namespace
}  // namespace kelvoro::config
