#include "app/run.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/command_line.h"
#include "common/os_error.h"
#include "core/preview_commands.h"
#include "core/preview_state.h"
#include "core/tab_commands.h"
#include "native_player/commands.h"
#include "native_player/player_registry.h"
#include "native_player/tab_player_stop.h"
#include "platform/gl/egl_device.h"
#include "platform/shell/local_file_grants.h"
#include "platform/shell/local_file_scope.h"
#include "platform/shell/shell.h"
#include "video/commands.h"
#include "video/job_slot.h"
#include "video/preview_files.h"

namespace kelvoro {

namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the clean-up waits for a cancelled conversion or export to delete its partial output.
constexpr std::chrono::seconds kJobReleaseBound{2};

// Ends the process before the application has started anything.
[[noreturn]] void exit_before_start(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

[[noreturn]] void exit_start_up_failure() { exit_before_start(101); }

struct ContextTask {
    const ContextBuilder* build;
    std::optional<config::AppContext> context;
};

void* build_context_thread(void* arg) {
    auto* task = static_cast<ContextTask*>(arg);
    try {
        auto built = (*task->build)();
        if (built) task->context = std::move(built).value();
        else std::fprintf(stderr, "%s\n", built.error().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return nullptr;
}

Dispatcher make_dispatcher() {
    Dispatcher d;
    register_core_commands(d);
    register_tab_commands(d);
    register_preview_commands(d);
    register_video_commands(d);
    register_player_commands(d);
    return d;
}

// Every connection to the local-file server and every open file holds a descriptor: the soft
// limit goes up to the hard one, so that connections up to the server's cap leave room for
// the rest of the application. A limit that cannot be raised stays as it is.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Stops everything the page started, on the main thread: preview work, the running job, the
// players (and any that the pages before the current one still start). Each step looks its
// state up and is skipped when absent.
void stop_page_work(shell::App& app) {
    if (auto preview = app.states().try_get<PreviewState>()) preview->cleanup_all();
    if (auto jobs = app.states().try_get<FfmpegJobState>()) {
        jobs->handle->cancel_active();
        // The job's own task deletes its hidden partial file or frames folder as it ends.
        jobs->handle->wait_for_release(kJobReleaseBound);
    }
    if (auto players = app.states().try_get<NativePlayerState>()) players->end_pages_before(app.current_page());
}

// At exit, and when the page is gone while the application runs on: the next page numbers its
// tabs afresh and reaches none of the files granted to the one before.
void on_run_event(shell::App& app, shell::RunEvent event) {
    if (event == shell::RunEvent::PageEnded) {
        if (auto preview = app.states().try_get<PreviewState>()) preview->forget_tabs(*application_asset_grants(app));
    }
    if (event == shell::RunEvent::Exit || event == shell::RunEvent::PageEnded) stop_page_work(app);
}

}  // namespace

const Dispatcher& application_dispatcher() {
    static const Dispatcher dispatcher = make_dispatcher();
    return dispatcher;
}

config::AppContext build_context_on_large_stack(const ContextBuilder& build) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    ContextTask task{&build, std::nullopt};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", common::os_error_text(rc).c_str());
        exit_start_up_failure();
    }
    pthread_join(thread, nullptr);
    if (!task.context) {
        std::fprintf(stderr, "failed to create the generated application context\n");
        exit_start_up_failure();
    }
    return std::move(*task.context);
}

void run(int argc, char** argv, const ContextBuilder& build_context) {
    const CommandLine line = read_command_line(argc, argv);
    if (line.action == CommandLine::Action::ShowUsage) {
        std::fputs(usage_text().c_str(), stdout);
        exit_before_start(0);
    }
    if (line.action == CommandLine::Action::Refuse) {
        std::fprintf(stderr, "%s\n\n%s", line.refused.c_str(), usage_text().c_str());
        exit_before_start(2);
    }
    // The web view's GL (here and in its web process) draws only the page: a few threads of
    // the software renderer serve it, while the players' display is made now, before any other
    // thread runs, with the renderer's usual count.
    gl::settle_renderer_threads();
    const shell::Options options = line.options;
    raise_open_file_limit();

    shell::Builder builder;
    builder.setup([](shell::App&) {});
    builder.plugin(shell::Plugin::Opener).plugin(shell::Plugin::Dialog).plugin(shell::Plugin::FileSystem);
    auto players = std::make_shared<NativePlayerState>();
    builder.manage(std::make_shared<PreviewState>());
    builder.manage(std::make_shared<FfmpegJobState>());
    builder.manage(players);
    builder.manage<TabPlayerStop>(std::make_shared<NativeTabPlayerStop>(players));
    builder.invoke_handler([](const std::string& name, nlohmann::json args, std::shared_ptr<Responder> responder,
                              shell::App& app) {
        return application_dispatcher().dispatch(name, std::move(args), std::move(responder), app);
    });
    builder.options(options);

    config::AppContext context = build_context_on_large_stack(build_context);
    // This user's preview folder is made and checked now, and the proxies a crashed run left
    // there go, unless another instance is running; never one a running instance keeps (its
    // files look just as old). The hold lasts for the whole run. A folder that is not safe to
    // use writes no proxies.
    if (auto folder = proxy_folder(); !folder)
        std::fprintf(stderr, "kelvoro: no preview proxies in this run: %s\n", folder.error().c_str());
    if (context.local_files.enabled) {
        auto scope = std::make_shared<shell::LocalFileScope>(context.local_files.scope,
                                                             shell::LocalFileScope::default_variables());
        builder.manage(scope);
        builder.manage<AssetGrants>(std::make_shared<shell::LocalFileGrants>(scope));
    }
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
        exit_start_up_failure();
    }
    app.value()->run(on_run_event);
}

}  // namespace kelvoro
