// Walks of the application window's widget tree: the main window, the video layer, the web view
// that gives the video its coordinates, and the web views made transparent so that the video
// shows through the page. Main thread only.
#pragma once

#include <string>

#include <gtk/gtk.h>

#include "platform/shell/video_layer.h"

namespace kelvoro::view {

// The widget name of the layer that holds the video views (under the web view).
using shell::kVideoLayerName;

// The widget's type name ("GtkOverlay", "WebKitWebView", ...).
std::string class_name_of(GtkWidget* widget);

// The first descendant (or the widget itself) named `name`, depth first; null when none.
GtkWidget* find_named(GtkWidget* widget, const char* name);

// The first toplevel window that holds the video layer; null when none.
GtkWindow* find_main_window();

// The first widget whose type name contains "WebKitWebView", depth first from `widget` at
// `depth`, searching down to depth 6; null when none.
GtkWidget* find_webview(GtkWidget* widget, int depth);

// Makes every widget whose type name contains "WebView", down to depth 6, draw no background;
// adds one to `counter` for each that accepted.
void apply_transparent_to_webviews(GtkWidget* widget, int depth, int& counter);

// Gives a web view a fully transparent background; false for any other widget.
bool try_set_draws_background_false(GtkWidget* widget);

}  // namespace kelvoro::view
