// The state that the player commands share with the player threads: one tab's control block
// of atomics (`SharedControls`), the process-wide id of the one tab that may draw
// (`RENDER_OWNER`) and the process-wide map of rectangles no player has applied yet (`SLOTS`).
// Every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/view/player_canvas_rect.h"

namespace kelvoro {

// One player's controls: command handlers store, the player thread reads once per turn.
struct SharedControls {
    explicit SharedControls(bool checkerboard_on) : checkerboard(checkerboard_on) {}

    // Stores a seek target (release); negative targets, negative zero included, become 0.
    void request_seek(double seconds);
    // Takes the pending seek target, leaving none; not-a-number when none was pending.
    double take_seek();
    // Stores the volume clamped to 0..1.
    void store_volume(float value);
    float load_volume() const;

    std::atomic<std::uint64_t> seek_request{bits_of(std::numeric_limits<double>::quiet_NaN())};
    std::atomic<std::uint32_t> volume{bits_of(1.0f)};
    std::atomic<bool> playing{true};
    std::atomic<bool> muted{false};
    std::atomic<bool> checkerboard;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> hidden{false};

    static std::uint64_t bits_of(double v);
    static std::uint32_t bits_of(float v);
};

// No tab may draw.
inline constexpr std::uint64_t kNoRenderOwner = std::numeric_limits<std::uint64_t>::max();

// The tab id of the one player that may draw; stored with release, loaded with acquire.
inline std::atomic<std::uint64_t> RENDER_OWNER{kNoRenderOwner};

// The pending-rectangle map: at most one rectangle per tab, the latest not yet applied; and the
// latest rectangle stored for each tab, applied or not, until the tab's player is stopped.
struct RectSlots {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, PlayerCanvasRect> rects;
    std::unordered_map<std::uint64_t, PlayerCanvasRect> latest;
};

// The process-wide map, created empty on first use.
RectSlots& rect_slots();

void update_rect_slot(std::uint64_t tab_id, const PlayerCanvasRect& rect);
// Forgets the tab's rectangles, pending and latest: its player is stopped.
void clear_rect_slot(std::uint64_t tab_id);
// Removes and returns the tab's pending rectangle, if any.
std::optional<PlayerCanvasRect> take_rect_slot(std::uint64_t tab_id);
// Removes the tab's pending rectangle only: a player's own clean-up, which must not take from
// a player that replaces it for the same tab the rectangle it still needs.
void drop_pending_rect(std::uint64_t tab_id);
// Makes the tab's latest rectangle pending again, for the player that survives a replaced one
// (which may have taken or dropped it).
void restore_latest_rect(std::uint64_t tab_id);

}  // namespace kelvoro
