/*
 * Keeps one player per tab under the registry lock and hands removed or replaced players back to
 * the caller, so joining a thread never happens under that lock. Ending pages first raises the
 * lowest live page and then drains the map, which leaves a late start no gap to slip through.
 */
#include "native_player/player_registry.h"

#include <algorithm>

#include "platform/view/run_on_main.h"

namespace kelvoro {

std::string player_thread_name(std::uint64_t tab_id) { return "native-player-" + std::to_string(tab_id); }

// The prefix takes 14 of the 15 bytes, so only the first digit of the id remains: tab 27 becomes
// "native-player-2".
std::string os_thread_name(const std::string& name) { return name.substr(0, 15); }

PlayerSession::PlayerSession(std::shared_ptr<SharedControls> controls, std::thread thread)
    : controls_(std::move(controls)), thread_(std::move(thread)) {}

PlayerSession::~PlayerSession() {
    std::lock_guard lock(thread_mutex_);
    if (thread_ && thread_->joinable()) thread_->detach();
}

void PlayerSession::request_stop() { controls_->stop_requested.store(true, std::memory_order_relaxed); }

void PlayerSession::stop() {
    // The flag is set before the lock is taken. A concurrent stop then waits on that lock until
    // the join has finished.
    request_stop();
    std::lock_guard lock(thread_mutex_);
    std::optional<std::thread> handle = std::move(thread_);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly for the
    // next stop to find no handle.
    thread_.reset();
    if (handle && handle->joinable()) handle->join();
}

std::shared_ptr<PlayerSession> NativePlayerState::find(std::uint64_t tab_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(tab_id);
    return it == sessions_.end() ? nullptr : it->second;
}

bool NativePlayerState::contains(std::uint64_t tab_id) const {
    std::lock_guard lock(mutex_);
    return sessions_.count(tab_id) != 0;
}

std::shared_ptr<PlayerSession> NativePlayerState::remove(std::uint64_t tab_id) {
    std::lock_guard lock(mutex_);
    auto node = sessions_.extract(tab_id);
    return node ? std::move(node.mapped()) : nullptr;
}

std::shared_ptr<PlayerSession> NativePlayerState::insert(std::uint64_t tab_id, std::shared_ptr<PlayerSession> player) {
    std::lock_guard lock(mutex_);
    // A tab without a player gets a null entry here, so the answer is null when nothing was
    // replaced.
    auto& slot = sessions_[tab_id];
    std::shared_ptr<PlayerSession> replaced = std::move(slot);
    slot = std::move(player);
    return replaced;
}

std::vector<std::shared_ptr<PlayerSession>> NativePlayerState::drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<PlayerSession>> all;
    all.reserve(sessions_.size());
    for (auto& [tab, player] : sessions_) all.push_back(std::move(player));
    sessions_.clear();
    return all;
}

NativePlayerState::Registration NativePlayerState::register_player(std::uint64_t tab_id, std::uint64_t page,
                                                                   std::shared_ptr<PlayerSession> player) {
    std::lock_guard lock(mutex_);
    // With a first live page of 5, a player from page 4 is refused and one from page 5 is
    // registered.
    if (page < first_live_page_) return Registration{true, nullptr};
    auto& slot = sessions_[tab_id];
    Registration registration{false, std::move(slot)};
    slot = std::move(player);
    // Stored under the registry lock, so when two tabs register at once the drawing tab is the one
    // registered last.
    RENDER_OWNER.store(tab_id, std::memory_order_release);
    return registration;
}

bool NativePlayerState::page_ended(std::uint64_t page) const {
    std::lock_guard lock(mutex_);
    return page < first_live_page_;
}

void NativePlayerState::end_pages_before(std::uint64_t page) {
    {
        std::lock_guard lock(mutex_);
        // The maximum keeps the boundary from moving back, so an ended page stays ended if a
        // smaller number comes later.
        first_live_page_ = std::max(first_live_page_, page);
    }
    stop_all();
}

void NativePlayerState::stop_all() {
    auto players = drain();
    // The main loop does not turn while the exit waits here, so the players' last main-thread
    // work (removing their views) is run by this thread as it comes, instead of each player
    // waiting out its time limit for it.
    view::serve_main_thread_work_during([&players] {
        // All players are asked before the first join, so they wind down side by side and the
        // waits do not add up.
        for (auto& player : players) player->request_stop();
        for (auto& player : players) {
            player->stop();
            player.reset();
        }
    });
}

}  // namespace kelvoro
