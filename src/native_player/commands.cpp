#include "native_player/commands.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "native_player/canvas_rect_json.h"
#include "native_player/early_session.h"
#include "native_player/player_registry.h"
#include "video/probe.h"

namespace kelvoro {

namespace {

constexpr auto kSurfaceWait = std::chrono::seconds(5);
// How long the view creation waits for the GPU work prepared while probing before it does
// that work itself.
constexpr std::chrono::milliseconds kEarlyGpuWait{5000};
// How long the start waits for the opened file's description before it probes the file, and
// the GPU work for the opened stream's shape before it prepares nothing more.
constexpr std::chrono::milliseconds kEarlyDescriptionWait{5000};
constexpr std::chrono::milliseconds kEarlyShapeWait{5000};

const AppError& no_session_error() {
    static const AppError error = AppError::internal("no native player session");
    return error;
}

// The answer of a start whose page ended before it finished (the page never reads it).
AppError page_ended_error() { return AppError::internal("the page that started the native player has ended"); }

// The registered player state, or the shell's text for an injected value that is missing.
common::Expected<std::shared_ptr<NativePlayerState>, std::string> player_state(AppHandle& app, const Args& args) {
    return injected_state<NativePlayerState>(app, args.command(), "state");
}

// Stops a player on the blocking pool; the error is the task's failure text.
// Takes the caller's reference; the caller awaits, so the reference outlives the call.
asio::awaitable<common::Status<std::string>> stop_on_blocking_pool(AppHandle& app,
                                                                   std::shared_ptr<PlayerSession>& player) {
    auto job = [p = std::move(player)]() mutable {
        p->stop();
        p.reset();
    };
    auto done = co_await app.runtime().blocking(std::move(job));
    if (!done) co_return common::unexpected(done.error());
    co_return common::Unit{};
}

// The hand-over of the view from the main thread to the waiting blocking task.
struct SurfaceChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<AppResult<std::shared_ptr<PlayerSurface>>> result;
    bool sender_gone = false;
    bool receiver_gone = false;
};

// Sends at most once; dropped without sending, it closes the channel.
class SurfaceSender {
public:
    explicit SurfaceSender(std::shared_ptr<SurfaceChannel> channel) : channel_(std::move(channel)) {}
    SurfaceSender(SurfaceSender&& other) noexcept : channel_(std::move(other.channel_)) {}
    ~SurfaceSender() {
        if (!channel_) return;
        std::lock_guard lock(channel_->mutex);
        channel_->sender_gone = true;
        channel_->cv.notify_all();
    }
    // A result nobody waits for any more is released here (a released view removes itself).
    void send(AppResult<std::shared_ptr<PlayerSurface>> result) {
        auto channel = std::move(channel_);
        std::unique_lock lock(channel->mutex);
        channel->sender_gone = true;
        if (channel->receiver_gone) {
            lock.unlock();
            return;
        }
        channel->result = std::move(result);
        channel->cv.notify_all();
    }

private:
    std::shared_ptr<SurfaceChannel> channel_;
};

// Blocking: takes the GPU work prepared while probing, if any, then posts the view creation to
// the main thread and waits at most 5 s for it.
AppResult<std::shared_ptr<PlayerSurface>> create_view_on_main(AppHandle& app, const PlayerServices& services,
                                                              PlayerCanvasRect rect,
                                                              const std::shared_ptr<EarlySession>& early) {
    std::shared_ptr<PreparedGpu> gpu = early ? early->take_gpu(kEarlyGpuWait) : nullptr;
    auto channel = std::make_shared<SurfaceChannel>();
    auto sender = std::make_shared<SurfaceSender>(channel);
    auto obtain = services.obtain_surface;
    try {
        app.post_to_main([sender, obtain, &app, rect, gpu = std::move(gpu)]() mutable {
            AppResult<std::shared_ptr<PlayerSurface>> result =
                fail(AppError::internal("surface creation failed: no result"));
            try {
                result = obtain(app, rect, std::move(gpu));
            } catch (const std::exception& e) {
                result = fail(AppError::internal(e.what()));
            }
            sender->send(std::move(result));
        });
    } catch (const std::exception& e) {
        return fail(AppError::internal(std::string("dispatch to the main thread failed: ") + e.what()));
    }
    sender.reset();
    std::unique_lock lock(channel->mutex);
    bool answered = channel->cv.wait_for(lock, kSurfaceWait, [&] { return channel->result || channel->sender_gone; });
    if (channel->result) return std::move(*channel->result);
    channel->receiver_gone = true;
    std::string why = answered ? "receiving on a closed channel" : "timed out waiting on channel";
    return fail(AppError::internal("waiting for surface initialisation failed: " + why));
}

// With KELVORO_PLAYER_DEBUG, one line on standard error for a start-up step and its duration.
void debug_step(const char* step, std::chrono::steady_clock::time_point since) {
    if (std::getenv("KELVORO_PLAYER_DEBUG") == nullptr) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    std::fprintf(stderr, "native player: %s took %lld ms\n", step, static_cast<long long>(ms.count()));
}

// Starts opening the file on a blocking thread as the start begins, and preparing the GPU for
// its stream on another; none without an early opener, and none for anything but a regular
// file (opening a pipe could wait for ever, where the probe has a bound).
std::shared_ptr<EarlySession> open_while_probing(AppHandle& app, const PlayerServices& services,
                                                 const std::string& path) {
    std::error_code error;
    if (!services.loop.open_early || !std::filesystem::is_regular_file(path, error)) return nullptr;
    auto early = std::make_shared<EarlySession>();
    app.runtime().run_detached([early, open = services.loop.open_early, path] {
        const auto started = std::chrono::steady_clock::now();
        auto opened = open(path);
        early->describe(opened ? opened->metadata : std::nullopt);
        early->deliver_shape(opened ? std::optional<RendererShape>(opened->shape) : std::nullopt);
        early->deliver(std::move(opened));
        debug_step("opening while probing", started);
    });
    if (!services.prepare_gpu) {
        early->deliver_gpu(nullptr);
        return early;
    }
    app.runtime().run_detached([early, prepare = services.prepare_gpu] {
        const auto started = std::chrono::steady_clock::now();
        early->deliver_gpu(prepare([&early] { return early->take_shape(kEarlyShapeWait); }));
        debug_step("the GPU work while probing", started);
    });
    return early;
}

// The file's metadata as the session opened meanwhile tells it, else as `probe_for_preview`
// answers it (a file the engine cannot open, or one it tells inexactly, is probed as before,
// so it fails in the same way).
asio::awaitable<AppResult<VideoMetadata>> describe_or_probe(AppHandle& app, std::shared_ptr<EarlySession> early,
                                                           std::string path) {
    if (early) {
        auto wait = [early] { return early->take_description(kEarlyDescriptionWait); };
        auto described = co_await app.runtime().blocking(std::move(wait));
        if (described && *described) co_return std::move(**described);
    }
    co_return co_await probe_for_preview(app, std::move(path));
}

// Keeps the early session until it is handed to the player thread. A start that ends before
// that lets go of it on a blocking thread: a session already open is released there (which
// joins its engine thread), one still opening by its own task.
class EarlyHandOver {
public:
    EarlyHandOver(AppHandle& app, std::shared_ptr<EarlySession> early) : app_(app), early_(std::move(early)) {}
    EarlyHandOver(const EarlyHandOver&) = delete;
    EarlyHandOver& operator=(const EarlyHandOver&) = delete;
    ~EarlyHandOver() {
        if (!early_) return;
        try {
            app_.runtime().run_detached([early = std::move(early_)] {
                (void)early->take_gpu(std::chrono::milliseconds(0));
                (void)early->take({}, std::chrono::milliseconds(0));
            });
        } catch (...) {
        }
    }
    const std::shared_ptr<EarlySession>& get() const { return early_; }
    std::shared_ptr<EarlySession> hand_over() { return std::move(early_); }

private:
    AppHandle& app_;
    std::shared_ptr<EarlySession> early_;
};

// The player thread's body: names the thread, runs the loop, lets nothing escape.
void player_thread_main(std::string name, LoopArgs args, LoopServices services) {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    try {
        run_session_loop(std::move(args), services);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s ended abruptly: %s\n", name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s ended abruptly\n", name.c_str());
    }
}

asio::awaitable<Answer> start_native_player(Args args, AppHandle& app) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) co_return reject_text(tab_id.error());
    auto path = args.arg<std::string>("path");
    if (!path) co_return reject_text(path.error());
    auto rect = args.arg<PlayerCanvasRect>("rect");
    if (!rect) co_return reject_text(rect.error());
    auto state_found = player_state(app, args);
    if (!state_found) co_return reject_text(state_found.error());
    std::shared_ptr<NativePlayerState> state = *state_found;
    const std::uint64_t tab = *tab_id;
    // Everything this start does belongs to the page that sent it, however long it takes.
    const std::uint64_t page = args.page();

    EarlyHandOver early(app, open_while_probing(app, state->services(), *path));
    const auto probe_started = std::chrono::steady_clock::now();
    auto probed = co_await describe_or_probe(app, early.get(), *path);
    debug_step("probe", probe_started);
    if (!probed) co_return reject(probed.error());
    const VideoMetadata metadata = *probed;
    const bool has_alpha = pix_fmt_has_alpha(metadata.pix_fmt);
    // A page that ended while the file was probed gets no view, and the tab ids it used may
    // already be the next page's.
    if (state->page_ended(page)) co_return reject(page_ended_error());

    if (auto previous = state->remove(tab)) {
        auto stopped = co_await stop_on_blocking_pool(app, previous);
        if (!stopped)
            co_return reject(AppError::internal("stopping the previous native player failed: " + stopped.error()));
    }

    update_rect_slot(tab, *rect);

    auto create = [&app, state, r = *rect, early = early.get()] {
        return create_view_on_main(app, state->services(), r, early);
    };
    const auto view_started = std::chrono::steady_clock::now();
    auto created = co_await app.runtime().blocking(std::move(create));
    debug_step("view creation", view_started);
    if (!created) co_return reject(AppError::internal("surface initialisation task failed: " + created.error()));
    if (!*created) co_return reject(created->error());
    std::shared_ptr<PlayerSurface> surface = std::move(created->value());

    auto controls = std::make_shared<SharedControls>(has_alpha);

    LoopArgs loop_args{&app,
                       tab,
                       *path,
                       std::max<std::uint32_t>(metadata.width, 1),
                       std::max<std::uint32_t>(metadata.height, 1),
                       has_alpha,
                       metadata.pix_fmt,
                       metadata.codec_name,
                       metadata.duration_secs,
                       controls,
                       std::move(surface),
                       early.hand_over(),
                       page};
    std::thread thread;
    try {
        thread = std::thread(player_thread_main, player_thread_name(tab), std::move(loop_args), state->services().loop);
    } catch (const std::system_error& e) {
        co_return reject(AppError::internal("could not start the playback thread: " + e.code().message()));
    }

    auto player = std::make_shared<PlayerSession>(controls, std::move(thread));
    auto registration = state->register_player(tab, page, player);
    if (registration.refused) {
        // The page ended while the view was made: its end could not stop this player, so the
        // start does, before it answers.
        auto stopped = co_await stop_on_blocking_pool(app, player);
        if (!stopped)
            std::fprintf(stderr, "stopping an ended page's native player failed: %s\n", stopped.error().c_str());
        co_return reject(page_ended_error());
    }
    player.reset();
    // Two overlapping starts for one tab: the earlier registration is stopped, so the tab keeps
    // exactly one player and none runs on unreachable.
    if (auto replaced = std::move(registration.replaced)) {
        auto stopped = co_await stop_on_blocking_pool(app, replaced);
        if (!stopped) std::fprintf(stderr, "stopping a replaced native player failed: %s\n", stopped.error().c_str());
        // The replaced player may have applied the tab's latest rectangle to its own view, or
        // dropped it in its clean-up; the surviving player gets it again.
        restore_latest_rect(tab);
    }
    co_return metadata.to_json();
// GCC 12 pairs the coroutine frame's allocation inside asio (aligned_alloc, freed by the frame's
// own operator delete through free) with that operator delete and reports a mismatch where
// there is none (GCC bug 109224). It names the function's closing brace, so only that is exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

asio::awaitable<Answer> update_native_player_rect(Args args, AppHandle& app) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) co_return reject_text(tab_id.error());
    auto rect = args.arg<PlayerCanvasRect>("rect");
    if (!rect) co_return reject_text(rect.error());
    auto state = player_state(app, args);
    if (!state) co_return reject_text(state.error());
    if ((*state)->contains(*tab_id)) update_rect_slot(*tab_id, *rect);
    co_return nlohmann::json(nullptr);
}

// The shape the five control commands share: find the tab's player under the registry lock,
// then store into its controls outside it.
template <class Store>
Answer apply_control(AppHandle& app, const Args& args, std::uint64_t tab_id, const Store& store) {
    auto state = player_state(app, args);
    if (!state) return reject_text(state.error());
    auto player = (*state)->find(tab_id);
    if (!player) return reject(no_session_error());
    store(*player->controls());
    return nlohmann::json(nullptr);
}

// A control command with one value besides the tab id.
template <class T, class Store>
Answer single_value_control(const Args& args, AppHandle& app, std::string_view key, const Store& store) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) return reject_text(tab_id.error());
    auto value = args.arg<T>(key);
    if (!value) return reject_text(value.error());
    return apply_control(app, args, *tab_id, [&](SharedControls& c) { store(c, *tab_id, *value); });
}

Answer set_playing(const Args& args, AppHandle& app) {
    return single_value_control<bool>(args, app, "playing", [](SharedControls& c, std::uint64_t, bool playing) {
        c.playing.store(playing, std::memory_order_relaxed);
    });
}

Answer seek(const Args& args, AppHandle& app) {
    return single_value_control<double>(args, app, "seconds",
                                        [](SharedControls& c, std::uint64_t, double seconds) { c.request_seek(seconds); });
}

Answer set_volume(const Args& args, AppHandle& app) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) return reject_text(tab_id.error());
    auto volume = args.arg<float>("volume");
    if (!volume) return reject_text(volume.error());
    auto muted = args.arg<bool>("muted");
    if (!muted) return reject_text(muted.error());
    return apply_control(app, args, *tab_id, [&](SharedControls& c) {
        c.store_volume(*volume);
        c.muted.store(*muted, std::memory_order_relaxed);
    });
}

Answer set_checkerboard(const Args& args, AppHandle& app) {
    return single_value_control<bool>(args, app, "enabled", [](SharedControls& c, std::uint64_t, bool enabled) {
        c.checkerboard.store(enabled, std::memory_order_relaxed);
    });
}

Answer set_visible(const Args& args, AppHandle& app) {
    return single_value_control<bool>(args, app, "visible", [](SharedControls& c, std::uint64_t tab, bool visible) {
        c.hidden.store(!visible, std::memory_order_relaxed);
        if (visible) RENDER_OWNER.store(tab, std::memory_order_release);
    });
}

// The control commands answer without awaiting anything; they still run as command tasks.
template <Answer (*Handler)(const Args&, AppHandle&)>
asio::awaitable<Answer> as_task(Args args, AppHandle& app) {
    co_return Handler(args, app);
}

asio::awaitable<Answer> stop_native_player(Args args, AppHandle& app) {
    auto tab_id = args.arg<std::uint64_t>("tabId");
    if (!tab_id) co_return reject_text(tab_id.error());
    auto state = player_state(app, args);
    if (!state) co_return reject_text(state.error());
    std::shared_ptr<NativePlayerState> owned = *state;
    auto stopped = co_await stop_tab_player(app, *owned, *tab_id);
    if (!stopped) co_return reject(stopped.error());
    co_return nlohmann::json(nullptr);
}

}  // namespace

asio::awaitable<AppStatus> stop_tab_player(AppHandle& app, NativePlayerState& state, std::uint64_t tab_id) {
    clear_rect_slot(tab_id);
    auto player = state.remove(tab_id);
    if (!player) co_return common::Unit{};
    auto stopped = co_await stop_on_blocking_pool(app, player);
    if (!stopped) co_return fail(AppError::internal("stopping the native player failed: " + stopped.error()));
    co_return common::Unit{};
}

void register_player_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("start_native_player", start_native_player);
    dispatcher.add_async("update_native_player_rect", update_native_player_rect);
    dispatcher.add_async("set_native_player_playing", as_task<set_playing>);
    dispatcher.add_async("seek_native_player", as_task<seek>);
    dispatcher.add_async("set_native_player_volume", as_task<set_volume>);
    dispatcher.add_async("set_native_player_checkerboard", as_task<set_checkerboard>);
    dispatcher.add_async("set_native_player_visible", as_task<set_visible>);
    dispatcher.add_async("stop_native_player", stop_native_player);
}

}  // namespace kelvoro
