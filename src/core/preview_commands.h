// The preview proxy commands: `generate_preview_proxy` answers how the page can start playing
// a tab's file inside the web view (the source itself through the local-file scheme when the
// web view plays it as it is, else a 3-second H.264 clip of its beginning), and
// `generate_full_preview_proxy` makes a full-length H.264 proxy. Both belong to the tab's
// current preview session (`generation`); every result of an ended session is refused with
// "previewCancelled", and so is every request in flight when its page ends. Command tasks on the
// runtime; the probe, the reservation's file work and the transcode run on the blocking lanes
// with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/command.h"
#include "core/dispatcher.h"
#include "video/preview_registry.h"

namespace kelvoro {

enum class PreviewMode : std::uint8_t { Direct, QuickClip };

// The answer of `generate_preview_proxy`.
struct PreviewStart {
    PreviewMode mode = PreviewMode::Direct;
    std::string path;             // the source for Direct, the proxy file for QuickClip
    double quick_clip_secs = 0;   // 3.0 for QuickClip, 0.0 for Direct
    // {"mode", "path", "quickClipSecs"} in this order.
    nlohmann::ordered_json to_json() const;
};

// The length of a quick clip, in seconds.
inline constexpr double kQuickClipSecs = 3.0;

// Reserves a preview job of session `generation` in `handle` (see PreviewJobHandle::reserve);
// its file work (the preview folder, its hold, the new file) runs on the blocking lane, never on
// the command worker that awaits it.
asio::awaitable<AppResult<PreviewJobGuard>> reserve_preview_job(AppHandle& app, std::shared_ptr<PreviewJobHandle> handle,
                                                                 std::uint64_t generation);

asio::awaitable<Answer> generate_preview_proxy(Args args, AppHandle& app);
asio::awaitable<Answer> generate_full_preview_proxy(Args args, AppHandle& app);

void register_preview_commands(Dispatcher& d);

}  // namespace kelvoro
