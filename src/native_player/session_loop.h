// `run_session_loop`: the whole life of one player thread. It opens the tab's file with the
// engine, takes frames and status from two one-slot mailboxes, follows the tab's controls,
// pending rectangle and the render owner, draws into the tab's view and reports status and the
// first frame to the page. Runs on the player thread only; returns when the player stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/command.h"
#include "native_player/controls.h"
#include "native_player/early_session.h"
#include "native_player/loop_ports.h"

namespace kelvoro {

// NV12 for the 4:2:0 formats the engine converts cheaply ("nv12", "yuv420p", "yuvj420p",
// matched exactly); RGBA for everything else.
strandel::PixelFormat choose_pixel_format(std::string_view pix_fmt);

// What the loop needs besides its arguments: the engine and a way to sleep (tests record it).
// `open_early`, when set, opens the file while the player's start is still probing it.
struct LoopServices {
    EngineOpener open_engine;
    std::function<void(std::chrono::milliseconds)> sleep;
    EarlyOpener open_early;
};

struct LoopArgs {
    AppHandle* app = nullptr;
    std::uint64_t tab_id = 0;
    std::string path;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    bool has_alpha = false;
    std::string pix_fmt;
    std::string codec;
    double duration = 0.0;
    std::shared_ptr<SharedControls> controls;
    std::shared_ptr<PlayerSurface> surface;
    // The session opened while probing, if one was started; the loop opens its own otherwise.
    std::shared_ptr<EarlySession> early;
    // The page whose command started the player: its events go to that page only.
    std::uint64_t page = 0;
};

void run_session_loop(LoopArgs args, const LoopServices& services);

// Sleeps for real; the default `LoopServices::sleep`.
void sleep_for_real(std::chrono::milliseconds duration);

}  // namespace kelvoro
