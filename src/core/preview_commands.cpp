#include "core/preview_commands.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "core/preview_state.h"
#include "video/preview_registry.h"
#include "video/preview_transcode.h"
#include "video/probe.h"
#include "video/text_parse.h"

namespace kelvoro {

namespace fs = std::filesystem;

namespace {

struct ProxyRequest {
    std::uint64_t tab_id = 0;
    std::string path;
    std::uint64_t generation = 0;
};

common::Expected<ProxyRequest, std::string> read_request(const Args& args) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) return common::unexpected(tab_id.error());
    auto path = args.arg<std::string>("path");
    if (!path) return common::unexpected(path.error());
    auto generation = args.arg<std::uint64_t>("generation");
    if (!generation) return common::unexpected(generation.error());
    return ProxyRequest{*tab_id, std::move(*path), *generation};
}

// The tab's handle while `generation` is still its session; "previewCancelled" otherwise.
AppResult<std::shared_ptr<PreviewJobHandle>> current_handle(const PreviewState& state, const ProxyRequest& request) {
    auto handle = state.get_handle(request.tab_id);
    if (!handle || handle->session() != request.generation) return fail(ErrorCode::PreviewCancelled);
    return handle;
}

// After an await: whether `handle` is still the tab's handle and `generation` still its session.
// A page that ended meanwhile took its tabs' handles away; a new page's tab of the same number
// has a handle of its own, whatever its session number.
AppStatus still_current(const PreviewState& state, const ProxyRequest& request,
                        const std::shared_ptr<PreviewJobHandle>& handle) {
    auto now = current_handle(state, request);
    if (!now || *now != handle) return fail(ErrorCode::PreviewCancelled);
    return common::Unit{};
}

// Reserves a job of the request's session, transcodes into it on the transcode lane (waiting
// its turn when the lane is full) and keeps the file. A job whose session ended while it waited
// never starts. A guard that is not committed (a failure, a cancelled job, a closure that never
// ran or failed abruptly) kills its process and deletes its file as it is released.
asio::awaitable<AppResult<fs::path>> make_proxy(AppHandle& app, const std::shared_ptr<PreviewJobHandle>& handle,
                                                const ProxyRequest& request, const VideoMetadata& source_metadata,
                                                std::optional<double> limit, const char* failed_text) {
    auto reserved = co_await reserve_preview_job(app, handle, request.generation);
    if (!reserved) co_return fail(std::move(reserved).error());
    auto held = std::make_shared<std::optional<PreviewJobGuard>>(std::move(*reserved));
    auto described = std::make_shared<const VideoMetadata>(source_metadata);
    auto job = [held, source = fs::path(request.path), described, limit]() -> AppResult<fs::path> {
        PreviewJobGuard guard = std::move(**held);
        held->reset();
        if (guard.is_cancelled()) return fail(ErrorCode::PreviewCancelled);
        auto done = transcode_preview_inner(source, guard, limit, *described);
        if (!done) return fail(std::move(done).error());
        return std::move(guard).commit();
    };
    auto finished = co_await app.runtime().blocking(std::move(job), Lane::PreviewTranscode);
    if (!finished) co_return fail(AppError::internal(failed_text + finished.error()));
    co_return std::move(*finished);
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

asio::awaitable<AppResult<PreviewJobGuard>> reserve_preview_job(AppHandle& app,
                                                                 std::shared_ptr<PreviewJobHandle> handle,
                                                                 std::uint64_t generation) {
    auto job = [handle, generation] { return PreviewJobHandle::reserve(handle, generation); };
    auto reserved = co_await app.runtime().blocking(std::move(job));
    if (!reserved) co_return fail(AppError::internal("reserving the preview job failed: " + reserved.error()));
    co_return std::move(*reserved);
}

nlohmann::ordered_json PreviewStart::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mode"] = mode == PreviewMode::Direct ? "direct" : "quickClip";
    out["path"] = path;
    out["quickClipSecs"] = quick_clip_secs;
    return out;
}

asio::awaitable<Answer> generate_preview_proxy(Args args, AppHandle& app) {
    auto request = read_request(args);
    if (!request) co_return reject_text(request.error());
    auto state = injected_state<PreviewState>(app, args.command(), "state");
    if (!state) co_return reject_text(state.error());

    auto handle = current_handle(**state, *request);
    if (!handle) co_return reject(handle.error());
    auto probed = co_await probe_for_preview(app, request->path);
    if (!probed) co_return reject(probed.error());
    if (auto current = still_current(**state, *request, *handle); !current) co_return reject(current.error());

    if (is_directly_playable(probed->codec_name, probed->pix_fmt, probed->container)) {
        auto grants = application_asset_grants(app);
        auto granted =
            (*state)->allow_direct_playback(request->tab_id, *grants, request->path, request->generation);
        if (!granted) co_return reject(granted.error());
        if (*granted) co_return PreviewStart{PreviewMode::Direct, request->path, 0.0}.to_json();
    }

    auto proxy = co_await make_proxy(app, *handle, *request, *probed, kQuickClipSecs, "generating the quick clip failed: ");
    if (!proxy) co_return reject(proxy.error());
    co_return PreviewStart{PreviewMode::QuickClip, path_text(*proxy), kQuickClipSecs}.to_json();
// GCC 12 pairs the coroutine frame's allocation inside asio (aligned_alloc, freed by the frame's
// own operator delete through free) with that operator delete and reports a mismatch where
// there is none (GCC bug 109224). It names the function's closing brace, so only that is exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

asio::awaitable<Answer> generate_full_preview_proxy(Args args, AppHandle& app) {
    auto request = read_request(args);
    if (!request) co_return reject_text(request.error());
    auto state = injected_state<PreviewState>(app, args.command(), "state");
    if (!state) co_return reject_text(state.error());

    auto handle = current_handle(**state, *request);
    if (!handle) co_return reject(handle.error());
    auto probed = co_await probe_for_preview(app, request->path);
    if (!probed) co_return reject(probed.error());
    if (auto current = still_current(**state, *request, *handle); !current) co_return reject(current.error());

    auto proxy = co_await make_proxy(app, *handle, *request, *probed, std::nullopt,
                                     "generating the full-length proxy failed: ");
    if (!proxy) co_return reject(proxy.error());
    co_return nlohmann::ordered_json(path_text(*proxy));
}

void register_preview_commands(Dispatcher& d) {
    d.add_async("generate_preview_proxy", &generate_preview_proxy);
    d.add_async("generate_full_preview_proxy", &generate_full_preview_proxy);
}

}  // namespace kelvoro
