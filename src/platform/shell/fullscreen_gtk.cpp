#include "platform/shell/fullscreen_gtk.h"

#include <gtk/gtk.h>

namespace shell {

// One setter waiting for the window to reach its state.
struct FullscreenControl::Pending {
    FullscreenControl* owner;
    bool target;
    std::shared_ptr<kelvoro::Responder> responder;
    guint timeout = 0;
};

FullscreenControl::FullscreenControl(Emit emit, std::string resize_event)
    : emit_(std::move(emit)), resize_event_(std::move(resize_event)) {}

FullscreenControl::~FullscreenControl() {
    for (auto& p : pending_) {
        if (p->timeout) g_source_remove(p->timeout);
        p->responder->respond(kelvoro::reject_text("the window is closing"));
    }
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
}

void FullscreenControl::attach(GtkWindow* window) {
    window_ = window;
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
}

int FullscreenControl::on_window_state(GtkWidget*, GdkEventWindowState* event, void* self) {
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
        static_cast<FullscreenControl*>(self)->state_changed((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    return FALSE;
}

// F11 is the window's own full-screen key. It runs before the web view sees the key, so the
// page never receives it.
int FullscreenControl::on_key_press(GtkWidget*, GdkEventKey* event, void* self) {
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (event->keyval != GDK_KEY_F11 || modifiers != 0) return FALSE;
    static_cast<FullscreenControl*>(self)->toggle();
    return TRUE;
}

int FullscreenControl::on_settle_timeout(void* data) {
    auto* pending = static_cast<Pending*>(data);
    auto& list = pending->owner->pending_;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() != pending) continue;
        auto request = std::move(*it);
        list.erase(it);
        request->timeout = 0;
        request->responder->respond(kelvoro::reject_text("the window did not change its full-screen state"));
        break;
    }
    return G_SOURCE_REMOVE;
}

void FullscreenControl::toggle() {
    if (!window_) return;
    if (fullscreen_) gtk_window_unfullscreen(window_);
    else gtk_window_fullscreen(window_);
}

void FullscreenControl::request(bool fullscreen, std::shared_ptr<kelvoro::Responder> responder) {
    if (!window_) {
        responder->respond(kelvoro::reject_text("no window"));
        return;
    }
    if (fullscreen != fullscreen_) {
        auto pending = std::make_unique<Pending>(Pending{this, fullscreen, std::move(responder)});
        pending->timeout = g_timeout_add(kSettleTimeoutMs, on_settle_timeout, pending.get());
        pending_.push_back(std::move(pending));
    }
    // Asked even when the state already matches: that withdraws an opposite request the window
    // manager has not carried out yet.
    if (fullscreen) gtk_window_fullscreen(window_);
    else gtk_window_unfullscreen(window_);
    if (responder) responder->respond(nlohmann::ordered_json(nullptr));
}

void FullscreenControl::state_changed(bool fullscreen) {
    fullscreen_ = fullscreen;
    // The answers go out before the resize event, so the page that asks again on the resize
    // sees the state the setter waited for.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if ((*it)->target != fullscreen) {
            ++it;
            continue;
        }
        auto request = std::move(*it);
        it = pending_.erase(it);
        g_source_remove(request->timeout);
        request->responder->respond(nlohmann::ordered_json(nullptr));
    }
    emit_resize();
}

void FullscreenControl::emit_resize() {
    GtkWidget* widget = GTK_WIDGET(window_);
    emit_(resize_event_, nlohmann::ordered_json{{"width", gtk_widget_get_allocated_width(widget)},
                                                {"height", gtk_widget_get_allocated_height(widget)}});
}

}  // namespace shell
