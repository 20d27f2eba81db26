/*
 * Searches the GTK widget tree depth first, parents before children, for the window holding the
 * video layer and for web views, and clears the web views' backgrounds. The recursive functions
 * descend through any_child, whose visitor ends the walk by answering true. Widgets are returned
 * as borrowed pointers, with no reference added.
 */
#include "platform/view/view_tree.h"

#include <cstring>
#include <functional>

#include <webkit2/webkit2.h>

namespace kelvoro::view {
namespace {

// Inclusive: a search begun at depth 0 looks at the widget and six levels below it, and turns back
// at depth 7.
constexpr int kDeepestLevel = 6;

// Calls `visit` on each child in order until it answers true.
bool any_child(GtkWidget* widget, const std::function<bool(GtkWidget*)>& visit) {
    if (!GTK_IS_CONTAINER(widget)) return false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    bool found = false;
    for (GList* c = children; c != nullptr && !found; c = c->next) found = visit(GTK_WIDGET(c->data));
    // Frees only the list cells; the children still belong to the container.
    g_list_free(children);
    return found;
}

}  // namespace

std::string class_name_of(GtkWidget* widget) {
    const char* name = G_OBJECT_TYPE_NAME(widget);
    if (name == nullptr) return {};
    // Makes a new string that must be freed, hence the copy into `text` first.
    gchar* valid = g_utf8_make_valid(name, -1);
    std::string text(valid);
    g_free(valid);
    return text;
}

GtkWidget* find_named(GtkWidget* widget, const char* name) {
    // A widget without a name of its own answers its class name here, never null.
    if (std::strcmp(gtk_widget_get_name(widget), name) == 0) return widget;
    GtkWidget* found = nullptr;
    any_child(widget, [&](GtkWidget* child) { return (found = find_named(child, name)) != nullptr; });
    return found;
}

GtkWindow* find_main_window() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* main = nullptr;
    for (GList* w = windows; w != nullptr && main == nullptr; w = w->next) {
        if (find_named(GTK_WIDGET(w->data), kVideoLayerName) != nullptr) main = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    return main;
}

GtkWidget* find_webview(GtkWidget* widget, int depth) {
    if (depth > kDeepestLevel) return nullptr;
    if (class_name_of(widget).find("WebKitWebView") != std::string::npos) return widget;
    GtkWidget* found = nullptr;
    any_child(widget, [&](GtkWidget* child) { return (found = find_webview(child, depth + 1)) != nullptr; });
    return found;
}

void apply_transparent_to_webviews(GtkWidget* widget, int depth, int& counter) {
    if (depth > kDeepestLevel) return;
    // The name only preselects; a widget counts once the type check in the setter passes too.
    if (class_name_of(widget).find("WebView") != std::string::npos && try_set_draws_background_false(widget))
        ++counter;
    any_child(widget, [&](GtkWidget* child) {
        apply_transparent_to_webviews(child, depth + 1, counter);
        // Answering false keeps the walk going, so siblings after a match are also reached.
        return false;
    });
}

bool try_set_draws_background_false(GtkWidget* widget) {
    if (!WEBKIT_IS_WEB_VIEW(widget)) return false;
    const GdkRGBA clear = {0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget), &clear);
    return true;
}

}  // namespace kelvoro::view
