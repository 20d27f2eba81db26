/*
 * Carries commands to the player thread through atomics, and rectangles through two maps under one
 * mutex. A stored rectangle goes into both maps: taking it empties only the pending one, so the
 * remembered copy can be made pending again until the tab's slot is cleared.
 */
#include "native_player/controls.h"

#include <algorithm>
#include <bit>

namespace kelvoro {

// The atomics hold bit patterns, so a double or float is stored and exchanged as one integer of
// the same size.
std::uint64_t SharedControls::bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }
std::uint32_t SharedControls::bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }

void SharedControls::request_seek(double seconds) {
    // `std::max(seconds, 0.0)` would keep -0.0; anything not above zero becomes +0.
    double target = (seconds > 0.0) ? seconds : 0.0;
    // Not-a-number also ends up as 0 here, so a request can never store the marker that means no
    // seek is pending.
    seek_request.store(bits_of(target), std::memory_order_release);
}

double SharedControls::take_seek() {
    // Reading and clearing are one exchange, so a seek stored meanwhile is not lost. Requests for
    // 3 and then 8 before a take yield only 8.
    auto bits = seek_request.exchange(bits_of(std::numeric_limits<double>::quiet_NaN()), std::memory_order_acq_rel);
    return std::bit_cast<double>(bits);
}

void SharedControls::store_volume(float value) {
    float clamped = value;
    if (clamped < 0.0f) clamped = 0.0f;
    if (clamped > 1.0f) clamped = 1.0f;
    volume.store(bits_of(clamped), std::memory_order_relaxed);
}

float SharedControls::load_volume() const {
    return std::bit_cast<float>(volume.load(std::memory_order_relaxed));
}

RectSlots& rect_slots() {
    static RectSlots slots;
    return slots;
}

void update_rect_slot(std::uint64_t tab_id, const PlayerCanvasRect& rect) {
    auto& slots = rect_slots();
    std::lock_guard lock(slots.mutex);
    slots.rects.insert_or_assign(tab_id, rect);
    slots.latest.insert_or_assign(tab_id, rect);
}

void clear_rect_slot(std::uint64_t tab_id) {
    auto& slots = rect_slots();
    std::lock_guard lock(slots.mutex);
    slots.rects.erase(tab_id);
    slots.latest.erase(tab_id);
}

void drop_pending_rect(std::uint64_t tab_id) {
    auto& slots = rect_slots();
    std::lock_guard lock(slots.mutex);
    slots.rects.erase(tab_id);
}

void restore_latest_rect(std::uint64_t tab_id) {
    auto& slots = rect_slots();
    std::lock_guard lock(slots.mutex);
    auto it = slots.latest.find(tab_id);
    // A tab already cleared has no remembered rectangle, so nothing becomes pending for it.
    if (it != slots.latest.end()) slots.rects.insert_or_assign(tab_id, it->second);
}

std::optional<PlayerCanvasRect> take_rect_slot(std::uint64_t tab_id) {
    auto& slots = rect_slots();
    std::lock_guard lock(slots.mutex);
    auto it = slots.rects.find(tab_id);
    if (it == slots.rects.end()) return std::nullopt;
    PlayerCanvasRect rect = it->second;
    slots.rects.erase(it);
    return rect;
}

}  // namespace kelvoro
