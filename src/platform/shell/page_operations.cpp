#include "platform/shell/page_operations.h"

#include <gtk/gtk.h>


namespace shell {

using nlohmann::json;

struct PageOperations::DragState {
    Emit emit;
    bool inside = false;
    int x = 0;
    int y = 0;
};

namespace {

json position(int x, int y) { return json{{"x", x}, {"y", y}}; }

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    auto* drag = static_cast<PageOperations::DragState*>(data);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    if (!drag->inside) {
        drag->inside = true;
        drag->emit(PageOperations::kDragEnterEvent, json{{"paths", json::array()}, {"position", position(x, y)}});
    }
    drag->x = x;
    drag->y = y;
    drag->emit(PageOperations::kDragOverEvent, json{{"position", position(x, y)}});
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* drag = static_cast<PageOperations::DragState*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave right before every drop; the drop itself closes the drag for the page.
    drag->inside = false;
    drag->emit(PageOperations::kDragLeaveEvent, json::object());
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    auto* drag = static_cast<PageOperations::DragState*>(data);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    drag->x = x;
    drag->y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* drag = static_cast<PageOperations::DragState*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    json paths = json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.push_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    drag->inside = false;
    drag->emit(PageOperations::kDragDropEvent, json{{"paths", paths}, {"position", position(drag->x, drag->y)}});
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
}

struct ResizeWatch {
    PageOperations::Emit emit;
    int width = -1;
    int height = -1;
};

void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* watch = static_cast<ResizeWatch*>(data);
    if (allocation->width == watch->width && allocation->height == watch->height) return;
    watch->width = allocation->width;
    watch->height = allocation->height;
    watch->emit(PageOperations::kResizeEvent, json{{"width", allocation->width}, {"height", allocation->height}});
}

std::optional<Plugin> plugin_of(std::string_view op) {
    if (op.rfind("dialog:", 0) == 0) return Plugin::Dialog;
    if (op.rfind("fs:", 0) == 0) return Plugin::FileSystem;
    if (op.rfind("opener:", 0) == 0) return Plugin::Opener;
    return std::nullopt;
}

void add_filters(GtkFileChooser* chooser, const json& filters) {
    if (!filters.is_array()) return;
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", "").c_str());
        for (const auto& ext : f.value("extensions", json::array()))
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

struct DialogRequest {
    std::shared_ptr<kelvoro::Responder> responder;
};

void on_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            result = file;
            g_free(file);
        }
    }
    request->responder->respond(result);
    delete request;
    g_object_unref(dialog);
}

}  // namespace

PageOperations::PageOperations(const kelvoro::config::AppContext& context, std::vector<Plugin> plugins, Emit emit)
    : context_(context),
      plugins_(std::move(plugins)),
      emit_(std::move(emit)),
      drag_(std::make_shared<DragState>()),
      fullscreen_(std::make_unique<FullscreenControl>(emit_, kResizeEvent)) {
    drag_->emit = emit_;
}

PageOperations::~PageOperations() = default;

bool PageOperations::plugin_registered(Plugin p) const {
    for (auto q : plugins_)
        if (q == p) return true;
    return false;
}

void PageOperations::attach(GtkWindow* window, GtkWidget* web_view) {
    window_ = window;
    fullscreen_->attach(window);
    auto* watch = new ResizeWatch{emit_};
    g_signal_connect_data(window, "size-allocate", G_CALLBACK(on_size_allocate), watch,
                          [](gpointer data, GClosure*) { delete static_cast<ResizeWatch*>(data); }, GConnectFlags(0));
    if (context_.window.file_drop_enabled) {
        g_signal_connect(web_view, "drag-motion", G_CALLBACK(on_drag_motion), drag_.get());
        g_signal_connect(web_view, "drag-leave", G_CALLBACK(on_drag_leave), drag_.get());
        g_signal_connect(web_view, "drag-drop", G_CALLBACK(on_drag_drop), drag_.get());
        g_signal_connect(web_view, "drag-data-received", G_CALLBACK(on_drag_data_received), drag_.get());
    }
}

void PageOperations::perform(const std::string& op, const json& args, std::shared_ptr<kelvoro::Responder> responder) {
    auto plugin = plugin_of(op);
    if (!context_.permissions.allowing_group(context_.window.label, op) || (plugin && !plugin_registered(*plugin))) {
        responder->respond(kelvoro::reject_text(op + " not allowed"));
        return;
    }
    if (op == "event:listen" || op == "event:unlisten") {
        responder->respond(json(nullptr));
    } else if (op == "window:is_fullscreen") {
        responder->respond(json(fullscreen_->is_fullscreen()));
    } else if (op == "window:set_fullscreen") {
        auto on = args.find("fullscreen");
        if (on == args.end() || !on->is_boolean()) {
            responder->respond(kelvoro::reject_text(op + ": fullscreen must be a boolean"));
            return;
        }
        fullscreen_->request(on->get<bool>(), std::move(responder));
    } else if (op == "dialog:open" || op == "dialog:save") {
        open_dialog(op == "dialog:save", args, std::move(responder));
    } else if (op == "fs:read_text_file") {
        auto text = kelvoro::config::read_resource_text(context_, resource_folder(), args.value("path", ""));
        if (!text) responder->respond(kelvoro::reject_text(text.error()));
        else responder->respond(json(*text));
    } else if (op == "opener:open_url") {
        std::string url = args.value("url", "");
        if (!kelvoro::config::url_allowed_for_opening(context_, url)) {
            responder->respond(kelvoro::reject_text("url not allowed: " + url));
            return;
        }
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "failed to open";
            g_clear_error(&error);
            responder->respond(kelvoro::reject_text(text));
            return;
        }
        responder->respond(json(nullptr));
    } else {
        responder->respond(kelvoro::reject_text(op + " not allowed"));
    }
}

void PageOperations::open_dialog(bool save, const json& args, std::shared_ptr<kelvoro::Responder> responder) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        args.value("title", save ? "Save" : "Open").c_str(), window_,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    add_filters(chooser, args.value("filters", json::array()));
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        std::string default_path = args.value("defaultPath", "");
        if (!default_path.empty()) {
            gchar* dir = g_path_get_dirname(default_path.c_str());
            gchar* name = g_path_get_basename(default_path.c_str());
            if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
            gtk_file_chooser_set_current_name(chooser, name);
            g_free(dir);
            g_free(name);
        }
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogRequest{std::move(responder)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

GdkPixbuf* window_icon_pixbuf(const kelvoro::config::AppContext& context) {
    const auto& icon = context.window_icon;
    if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4 || icon.rgba.empty()) return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace shell
