// The registry of native players, one per tab (`NativePlayerState`), and one tab's player
// (`PlayerSession`): its controls and the join handle of its thread. The registry also knows
// which pages have ended, so that a start a page left running never registers after its end.
// Command tasks, blocking workers and the page-end and exit clean-ups on the main thread call
// into it; every member is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "core/command.h"
#include "native_player/controls.h"
#include "native_player/session_loop.h"

namespace kelvoro {

// "native-player-{tab id}", the player thread's name as the program uses it.
std::string player_thread_name(std::uint64_t tab_id);
// The same name cut to the 15 bytes the OS keeps for a thread name.
std::string os_thread_name(const std::string& name);

class PlayerSession {
public:
    PlayerSession(std::shared_ptr<SharedControls> controls, std::thread thread);
    // A player dropped without a stop runs on: its thread is detached, never destroyed joinable.
    ~PlayerSession();
    PlayerSession(const PlayerSession&) = delete;
    PlayerSession& operator=(const PlayerSession&) = delete;

    // Asks the thread to end after its current turn; returns at once.
    void request_stop();
    // Asks the thread to end and joins it, holding the thread lock across the join. A second
    // stop finds no handle and returns at once.
    void stop();

    const std::shared_ptr<SharedControls>& controls() const { return controls_; }

private:
    std::shared_ptr<SharedControls> controls_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
};

// How a player reaches its view and engine. The real services make a native view on the
// main thread and open the engine's `Session`; tests swap in fakes.
struct PlayerServices {
    // Runs on the main thread: creates the tab's view at its first rectangle, with the GPU
    // work prepared for it when there is some.
    std::function<AppResult<std::shared_ptr<PlayerSurface>>(AppHandle&, const PlayerCanvasRect&,
                                                            std::shared_ptr<PreparedGpu>)>
        obtain_surface;
    LoopServices loop;
    // When set (with `loop.open_early`), prepares the GPU for the stream while the file is probed.
    GpuPreparer prepare_gpu;
};

class NativePlayerState {
public:
    // With the real view, renderer and engine.
    NativePlayerState();
    explicit NativePlayerState(PlayerServices services) : services_(std::move(services)) {}

    // Each of these holds the registry lock for one map operation only.
    std::shared_ptr<PlayerSession> find(std::uint64_t tab_id) const;
    bool contains(std::uint64_t tab_id) const;
    std::shared_ptr<PlayerSession> remove(std::uint64_t tab_id);
    // Inserts the player; answers the entry it replaced, if any.
    std::shared_ptr<PlayerSession> insert(std::uint64_t tab_id, std::shared_ptr<PlayerSession> player);
    std::vector<std::shared_ptr<PlayerSession>> drain();

    struct Registration {
        bool refused = false;                     // its page has ended: the caller stops the player
        std::shared_ptr<PlayerSession> replaced;  // the tab's earlier player, for the caller to stop
    };
    // Registers the player a command of `page` started and makes its tab the one that draws,
    // unless that page has ended: then it changes nothing and refuses the player. The check and
    // the registration hold one lock, so each player is either stopped by its page's end or
    // refused.
    Registration register_player(std::uint64_t tab_id, std::uint64_t page, std::shared_ptr<PlayerSession> player);
    // Whether `page` has ended (see end_pages_before).
    bool page_ended(std::uint64_t page) const;

    // At exit, on the main thread: asks every player to stop first, then joins each while
    // running the main-thread work their last steps post (removing their views).
    void stop_all();
    // When the pages before `page` have ended, on the main thread: refuses from now on every
    // player they still start, then stops every player as stop_all does.
    void end_pages_before(std::uint64_t page);

    const PlayerServices& services() const { return services_; }

private:
    PlayerServices services_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<PlayerSession>> sessions_;
    std::uint64_t first_live_page_ = 0;  // the pages before it have ended
};

}  // namespace kelvoro
