#include "core/tab_commands.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/preview_state.h"

namespace kelvoro {

namespace {

// The clean-up as one closure for the clean-up lane, which no transcode or other blocking work
// can hold up; awaiting it gives the runtime's description of a closure that did not complete
// normally. Not a coroutine itself, so the clean-up is never a by-value coroutine parameter.
asio::awaitable<TaskResult<void>> finish_stop_blocking(AppHandle& app, PendingCleanup cleanup) {
    auto work = std::make_shared<PendingCleanup>(std::move(cleanup));
    auto job = [work] { finish_stop(std::move(*work)); };
    return app.runtime().blocking(std::move(job), Lane::Cleanup);
}

// The tab's player stop, whose outcome close_tab ignores, abrupt failures included.
asio::awaitable<void> stop_player_ignoring_result(TabPlayerStop& players, std::uint64_t tab_id,
                                                  AppHandle& app) {
    try {
        auto stopped = co_await players.stop(app, tab_id);
        (void)stopped;
    } catch (...) {
    }
}

}  // namespace

asio::awaitable<Answer> start_preview_session(Args args, AppHandle& app) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) co_return reject_text(tab_id.error());
    auto state = injected_state<PreviewState>(app, args.command(), "state");
    if (!state) co_return reject_text(state.error());

    auto grants = application_asset_grants(app);
    auto start = (*state)->begin_session_split(*tab_id, *grants);
    if (start.cleanup) {
        auto stop = finish_stop_blocking(app, std::move(*start.cleanup));
        auto cleaned = co_await std::move(stop);
        if (!cleaned)
            co_return reject(AppError::internal("cleaning up the previous preview failed: " + cleaned.error()));
    }
    co_return nlohmann::json(start.session);
}

asio::awaitable<Answer> close_tab(Args args, AppHandle& app) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) co_return reject_text(tab_id.error());
    auto state = injected_state<PreviewState>(app, args.command(), "state");
    if (!state) co_return reject_text(state.error());
    auto players = injected_state<TabPlayerStop>(app, args.command(), "playerState");
    if (!players) co_return reject_text(players.error());

    co_await stop_player_ignoring_result(**players, *tab_id, app);

    auto grants = application_asset_grants(app);
    auto cleanup = (*state)->close_tab_split(*tab_id, *grants);
    if (cleanup) {
        auto stop = finish_stop_blocking(app, std::move(*cleanup));
        auto cleaned = co_await std::move(stop);
        if (!cleaned) co_return reject(AppError::internal("cleaning up the tab failed: " + cleaned.error()));
    }
    co_return nlohmann::json(nullptr);
}

void register_tab_commands(Dispatcher& d) {
    d.add_async("start_preview_session", &start_preview_session);
    d.add_async("close_tab", &close_tab);
}

}  // namespace kelvoro
