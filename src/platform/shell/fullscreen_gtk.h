// The window's full screen as the page sees it: the current state, a setter that answers only
// once the window manager has applied the change (or a bounded wait has run out), and a
// "resize" event after every change of the state, whoever made it (the page, the window's own
// F11 key, the window manager). GTK applies full screen asynchronously, so the state is taken
// from the window-state events, never from the request. Main thread only.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventWindowState GdkEventWindowState;
typedef struct _GdkEventKey GdkEventKey;

namespace shell {

class FullscreenControl {
public:
    using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

    // How long a setter waits for the window-state change before it gives up.
    static constexpr unsigned kSettleTimeoutMs = 3000;

    FullscreenControl(Emit emit, std::string resize_event);
    ~FullscreenControl();
    FullscreenControl(const FullscreenControl&) = delete;
    FullscreenControl& operator=(const FullscreenControl&) = delete;

    // Follows the window's state and binds F11 to toggling full screen.
    void attach(GtkWindow* window);

    bool is_fullscreen() const { return fullscreen_; }

    // Asks for full screen on or off and answers null once the window is in that state; a
    // request the window already satisfies answers at once. Without a change within
    // kSettleTimeoutMs it answers a plain-text rejection and the state stays as reported.
    void request(bool fullscreen, std::shared_ptr<kelvoro::Responder> responder);

    struct Pending;

private:
    static int on_window_state(GtkWidget* widget, GdkEventWindowState* event, void* self);
    static int on_key_press(GtkWidget* widget, GdkEventKey* event, void* self);
    static int on_settle_timeout(void* pending);

    void state_changed(bool fullscreen);
    void toggle();
    void emit_resize();

    Emit emit_;
    std::string resize_event_;
    GtkWindow* window_ = nullptr;
    bool fullscreen_ = false;
    std::list<std::unique_ptr<Pending>> pending_;
};

}  // namespace shell
