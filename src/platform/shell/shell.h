// Our web-view application shell over GTK 3 and WebKitGTK: the application builder, the one
// window with its transparent web view, the command bridge, events to the page, the asset
// scheme, the page-side operations of the permission set, and the run events.
// Build and run on the main thread; `App`'s AppHandle methods may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "config/app_config.h"
#include "core/command.h"
#include "core/state_registry.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace shell {

// `PageEnded`: the page the window showed is gone (replaced by a reload or a navigation, or its
// web process ended), and with it every way to reach what it started.
enum class RunEvent { Ready, WindowEvent, ExitRequested, Exit, PageEnded };

class App;

// A plug-in of the shell: a named group of page-side operations, set up when the app builds.
enum class Plugin { Opener, Dialog, FileSystem };

// Called once per page command; false when no command of that name exists.
using InvokeHandler = std::function<bool(const std::string& name, nlohmann::json args,
                                         std::shared_ptr<kelvoro::Responder> responder, App& app)>;

struct Options {
    bool automation = false;  // allow WebKitWebDriver to drive the main window
};

class Builder {
public:
    Builder();
    Builder& setup(std::function<void(App&)> hook);
    Builder& plugin(Plugin plugin);
    // Registers a shared state object; registering one type twice stops start-up.
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        if (!states_->manage(std::move(state))) duplicate_state(typeid(T).name());
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler);
    Builder& options(Options options);

    // Builds the application: GTK, the web context, its schemes and plug-ins.
    common::Expected<std::unique_ptr<App>, std::string> build(kelvoro::config::AppContext context);

private:
    [[noreturn]] static void duplicate_state(const char* type_name);

    std::function<void(App&)> setup_;
    std::vector<Plugin> plugins_;
    std::shared_ptr<kelvoro::StateRegistry> states_;
    InvokeHandler handler_;
    Options options_;
};

class App : public kelvoro::AppHandle {
public:
    ~App() override;

    // Runs the event loop on the main thread. Creates the window "main", calls the setup hook,
    // delivers run events to `on_event` (the exit event once); never returns: the process
    // ends when the loop ends.
    [[noreturn]] void run(std::function<void(App&, RunEvent)> on_event);

    // AppHandle
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::uint64_t current_page() const override;
    void emit_to_page(std::uint64_t page, std::string_view event, const nlohmann::ordered_json& payload) override;
    common::Expected<std::filesystem::path, std::string> resolve_resource(std::string_view relative) override;
    void post_to_main(std::function<void()> work) override;
    kelvoro::StateRegistry& states() override;
    kelvoro::Runtime& runtime() override;

    // The window of this label, or null; main thread.
    GtkWindow* window(const std::string& label) const;

    struct Impl;

private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True on the thread that runs the event loop.
bool is_main_thread();

// The folder the application's resources are resolved against (the executable's folder).
std::filesystem::path resource_folder();

// Chooses, for the web view's processes started later, how they paint the page. Without a GPU
// they paint with the CPU: through the software renderer every new kind of drawing first
// compiles shaders, which costs a second of CPU at each start, and the painting contexts hold
// some 50 MB more. The layers are still composited with GL. A choice already made in the
// environment stands. Call from `main` before any other thread runs.
void choose_page_painting();

}  // namespace shell
