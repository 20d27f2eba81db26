#include "platform/shell/page_operations.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/shell/save_dialog.h"


namespace shell {

using nlohmann::json;

namespace {

bool is_utf8(const char* bytes) { return g_utf8_validate(bytes, -1, nullptr); }

// The text of a name that is not UTF-8, each invalid byte shown as U+FFFD.
std::string readable_form(const char* bytes) {
    gchar* text = g_utf8_make_valid(bytes, -1);
    std::string out = text;
    g_free(text);
    return out;
}

}  // namespace

// What an open or save dialog answers for the chosen file: its path, null when none was
// chosen, or, for a name that is not UTF-8 text, the error of a source or destination path
// that cannot be used, with the name in a readable form as its parameter "name" and in its
// detail.
kelvoro::Answer dialog_answer(bool save, const char* file) {
    if (!file) return json(nullptr);
    if (is_utf8(file)) return json(file);
    const std::string name = readable_form(file);
    return kelvoro::reject(
        kelvoro::AppError(save ? kelvoro::ErrorCode::InvalidDestinationPath : kelvoro::ErrorCode::InvalidSourcePath)
            .with_param("name", name)
            .with_detail(name + ": the file name is not UTF-8 text"));
}

// The page's view of a drag: an enter before the first motion, a motion for every move, and
// either a leave or a drop at the end. GTK sends a leave right before every drop, so a leave
// is held back until the main loop is idle: a drop that follows at once takes its place.
struct PageOperations::DragState {
    Emit emit;
    bool inside = false;
    int x = 0;
    int y = 0;
    guint pending_leave = 0;  // idle source of a held-back leave

    ~DragState() { cancel_leave(); }

    void motion(int at_x, int at_y) {
        if (pending_leave) cancel_leave();  // still inside: the leave never happened for the page
        if (!inside) {
            inside = true;
            emit(PageOperations::kDragEnterEvent, json{{"paths", json::array()}, {"position", position(at_x, at_y)}});
        }
        x = at_x;
        y = at_y;
        emit(PageOperations::kDragOverEvent, json{{"position", position(x, y)}});
    }

    void leave() {
        if (!inside || pending_leave) return;
        pending_leave = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* drag = static_cast<DragState*>(data);
                drag->pending_leave = 0;
                drag->inside = false;
                drag->emit(PageOperations::kDragLeaveEvent, json::object());
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // The drop has begun: its data follows, and the leave GTK sent before it is dropped.
    void drop_started(int at_x, int at_y) {
        cancel_leave();
        x = at_x;
        y = at_y;
    }

    // `unreadable`: the dropped names that are not UTF-8 text, in a readable form; the page
    // cannot open them and says so.
    void dropped(json paths, json unreadable = json::array()) {
        cancel_leave();
        inside = false;
        json payload{{"paths", std::move(paths)}, {"position", position(x, y)}};
        if (!unreadable.empty()) payload["unreadablePaths"] = std::move(unreadable);
        emit(PageOperations::kDragDropEvent, payload);
    }

private:
    static json position(int px, int py) { return json{{"x", px}, {"y", py}}; }
    void cancel_leave() {
        if (pending_leave) g_source_remove(pending_leave);
        pending_leave = 0;
    }
};

namespace {

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-motion");
    static_cast<PageOperations::DragState*>(data)->motion(x, y);
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-leave");
    static_cast<PageOperations::DragState*>(data)->leave();
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-drop");
    static_cast<PageOperations::DragState*>(data)->drop_started(x, y);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

// The files of a drag's URI list: the names that are UTF-8 text, and a readable form of the
// others (a file name is bytes; the page works in text).
struct DroppedPaths {
    json paths = json::array();
    json unreadable = json::array();
};

DroppedPaths paths_of_uris(gchar** uris) {
    DroppedPaths dropped;
    if (!uris) return dropped;
    for (gchar** u = uris; *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
            if (is_utf8(file)) dropped.paths.push_back(file);
            else dropped.unreadable.push_back(readable_form(file));
            g_free(file);
        }
    }
    return dropped;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    gchar** uris = gtk_selection_data_get_uris(selection);
    DroppedPaths dropped = paths_of_uris(uris);
    g_strfreev(uris);
    const bool any = !dropped.paths.empty();
    static_cast<PageOperations::DragState*>(data)->dropped(std::move(dropped.paths), std::move(dropped.unreadable));
    gtk_drag_finish(context, any, FALSE, time);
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

}  // namespace

// A glob pattern matching "*.<extension>" in any letter case: GTK 3's patterns are
// case-sensitive, and "CLIP.MOV" must pass a "mov" filter. Every other character is literal.
std::string case_insensitive_extension_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

namespace {

// The argument rules of the page-side operations: each key with its JSON type and whether
// it must be there. Keys not listed are ignored.
enum class ArgType { Text, Bool, Filters };
struct ArgRule {
    const char* key;
    ArgType type;
    bool required;
};

const std::vector<ArgRule>& argument_rules(const std::string& op) {
    static const std::vector<ArgRule> none;
    static const std::vector<ArgRule> listen = {{"event", ArgType::Text, true}};
    static const std::vector<ArgRule> fullscreen = {{"fullscreen", ArgType::Bool, true}};
    static const std::vector<ArgRule> dialog = {{"title", ArgType::Text, false},
                                                {"filters", ArgType::Filters, false},
                                                {"defaultPath", ArgType::Text, false},
                                                {"multiple", ArgType::Bool, false},
                                                {"directory", ArgType::Bool, false}};
    static const std::vector<ArgRule> read_text = {{"path", ArgType::Text, true}, {"baseDir", ArgType::Text, false}};
    static const std::vector<ArgRule> open_url = {{"url", ArgType::Text, true}};
    if (op == "event:listen" || op == "event:unlisten") return listen;
    if (op == "window:set_fullscreen") return fullscreen;
    if (op == "dialog:open" || op == "dialog:save") return dialog;
    if (op == "fs:read_text_file") return read_text;
    if (op == "opener:open_url") return open_url;
    return none;
}

bool is_text_list(const json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
}

// A list of {"name": text, "extensions": [text, ...]}, each key optional.
bool is_filter_list(const json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& f) {
               if (!f.is_object()) return false;
               auto name = f.find("name");
               auto extensions = f.find("extensions");
               return (name == f.end() || name->is_string()) && (extensions == f.end() || is_text_list(*extensions));
           });
}

}  // namespace

std::optional<std::string> operation_argument_problem(const std::string& op, const json& args) {
    if (!args.is_object()) return "invalid args for operation `" + op + "`: expected an object";
    for (const auto& rule : argument_rules(op)) {
        auto it = args.find(rule.key);
        // An optional key written as null counts as absent.
        if (it == args.end() || (!rule.required && it->is_null())) {
            if (rule.required) return "invalid args `" + std::string(rule.key) + "` for operation `" + op + "`: missing";
            continue;
        }
        const bool fits = rule.type == ArgType::Text   ? it->is_string()
                          : rule.type == ArgType::Bool ? it->is_boolean()
                                                       : is_filter_list(*it);
        if (fits) continue;
        const char* expected = rule.type == ArgType::Text   ? "a text"
                               : rule.type == ArgType::Bool ? "true or false"
                                                            : "a list of {name, extensions}";
        return "invalid args `" + std::string(rule.key) + "` for operation `" + op + "`: expected " + expected;
    }
    return std::nullopt;
}

namespace {

// A text argument of the page, or the fallback when it is absent or not a text.
std::string text_arg(const json& args, const char* key, std::string fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void add_filters(GtkFileChooser* chooser, const json& filters) {
    if (!filters.is_array()) return;
    for (const auto& f : filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        const auto name = f.find("name");
        gtk_file_filter_set_name(filter, name != f.end() && name->is_string() ? name->get_ref<const std::string&>().c_str() : "");
        const auto extensions = f.find("extensions");
        if (extensions != f.end() && extensions->is_array())
            for (const auto& ext : *extensions)
                if (ext.is_string())
                    gtk_file_filter_add_pattern(filter, case_insensitive_extension_pattern(ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Whether the chooser's current filter (if any) lets a person pick this file.
bool filter_accepts(GtkFileChooser* chooser, const std::string& path) {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    if (!filter) return true;
    gchar* base = g_path_get_basename(path.c_str());
    GtkFileFilterInfo info{};
    info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
    info.filename = path.c_str();
    info.display_name = base;
    const bool accepted = gtk_file_filter_filter(filter, &info);
    g_free(base);
    return accepted;
}

struct DialogRequest {
    std::shared_ptr<kelvoro::Responder> responder;
    bool save = false;
};

void on_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    gchar* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    request->responder->respond(dialog_answer(request->save, file));
    g_free(file);
    delete request;
    g_object_unref(dialog);
}

}  // namespace

PageOperations::PageOperations(const kelvoro::config::AppContext& context, std::vector<Plugin> plugins, Emit emit,
                               bool automation)
    : context_(context),
      plugins_(std::move(plugins)),
      emit_(std::move(emit)),
      automation_(automation),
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
    if (automation_ && op.rfind(kAutomationPrefix, 0) == 0) {
        perform_automation(op, args, std::move(responder));
        return;
    }
    auto plugin = plugin_of(op);
    if (!context_.permissions.allowing_group(context_.window.label, op) || (plugin && !plugin_registered(*plugin))) {
        responder->respond(kelvoro::reject_text(op + " not allowed"));
        return;
    }
    if (auto problem = operation_argument_problem(op, args)) {
        responder->respond(kelvoro::reject_text(*problem));
        return;
    }
    if (op == "event:listen" || op == "event:unlisten") {
        responder->respond(json(nullptr));
    } else if (op == "window:is_fullscreen") {
        responder->respond(json(fullscreen_->is_fullscreen()));
    } else if (op == "window:set_fullscreen") {
        const auto on = args.is_object() ? args.find("fullscreen") : args.end();
        if (on == args.end() || !on->is_boolean()) {
            responder->respond(kelvoro::reject_text(op + ": fullscreen must be a boolean"));
            return;
        }
        fullscreen_->request(on->get<bool>(), std::move(responder));
    } else if (op == "dialog:open") {
        open_dialog(args, std::move(responder));
    } else if (op == "dialog:save") {
        save_dialog(args, std::move(responder));
    } else if (op == "fs:read_text_file") {
        auto text = kelvoro::config::read_resource_text(context_, resource_folder(), text_arg(args, "path", ""));
        if (!text) responder->respond(kelvoro::reject_text(text.error()));
        else responder->respond(json(*text));
    } else if (op == "opener:open_url") {
        std::string url = text_arg(args, "url", "");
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

void PageOperations::open_dialog(const json& args, std::shared_ptr<kelvoro::Responder> responder) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(text_arg(args, "title", "Open").c_str(), window_,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    add_filters(chooser, args.is_object() && args.contains("filters") ? args["filters"] : json::array());
    if (dialog_answer_armed_) {
        // Answered as a person would: a file that the dialog's filter hides cannot be picked.
        std::optional<std::string> answer = take_armed_answer();
        if (answer && !filter_accepts(chooser, *answer)) {
            std::fprintf(stderr, "automation: %s is hidden by the dialog's filter\n",
                         readable_form(answer->c_str()).c_str());
            answer.reset();
        }
        g_object_unref(dialog);
        responder->respond(dialog_answer(false, answer ? answer->c_str() : nullptr));
        return;
    }
    auto* request = new DialogRequest{std::move(responder), false};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
    show_modal(dialog);
}

void PageOperations::save_dialog(const json& args, std::shared_ptr<kelvoro::Responder> responder) {
    if (dialog_answer_armed_) {
        // The armed path stands for the name a person typed: it is completed the same way.
        std::optional<std::string> answer = take_armed_answer();
        if (answer) {
            auto filters = read_dialog_filters(args.is_object() && args.contains("filters") ? args["filters"] : json());
            if (!filters.empty() && !filters.front().extensions.empty())
                answer = with_default_extension(*answer, filters.front().extensions.front());
        }
        responder->respond(dialog_answer(true, answer ? answer->c_str() : nullptr));
        return;
    }
    show_save_dialog(window_, args, [responder](std::optional<std::string> path) {
        responder->respond(dialog_answer(true, path ? path->c_str() : nullptr));
    });
}

// Test hooks, present only when the application runs with --automation.

void PageOperations::perform_automation(const std::string& op, const json& args,
                                        std::shared_ptr<kelvoro::Responder> responder) {
    if (op == "automation:answer_next_dialog") {
        // {"path": text} picks that file in the next open or save dialog; {"path": null} cancels
        // it; {"uri": "file://..."} picks the file the URI names, whose name may be any bytes.
        const auto uri = args.is_object() ? args.find("uri") : args.end();
        if (uri != args.end() && uri->is_string()) {
            gchar* file = g_filename_from_uri(uri->get_ref<const std::string&>().c_str(), nullptr, nullptr);
            if (!file) {
                responder->respond(kelvoro::reject_text("automation: uri must be a file URI"));
                return;
            }
            dialog_answer_ = std::string(file);
            g_free(file);
            dialog_answer_armed_ = true;
            responder->respond(json(nullptr));
            return;
        }
        const auto path = args.is_object() ? args.find("path") : args.end();
        if (path == args.end() || !(path->is_string() || path->is_null())) {
            responder->respond(kelvoro::reject_text("automation: path must be a text or null"));
            return;
        }
        dialog_answer_ = path->is_string() ? std::optional<std::string>(path->get<std::string>()) : std::nullopt;
        dialog_answer_armed_ = true;
        responder->respond(json(nullptr));
    } else if (op == "automation:dialog_pending") {
        responder->respond(json(dialog_answer_armed_));
    } else if (op == "automation:drop") {
        // A drop of these absolute paths (or of these file URIs, which can name any bytes) at
        // (x, y), through the steps a real drag takes: motion, the leave GTK sends before every
        // drop, the drop and its data.
        const bool as_uris = args.is_object() && args.contains("uris");
        const auto paths = args.is_object() ? args.find(as_uris ? "uris" : "paths") : args.end();
        if (paths == args.end() || !paths->is_array() ||
            !std::all_of(paths->begin(), paths->end(), [](const json& p) { return p.is_string(); })) {
            responder->respond(kelvoro::reject_text("automation: paths must be a list of texts"));
            return;
        }
        const auto number = [&](const char* key) {
            auto it = args.find(key);
            return it != args.end() && it->is_number_integer() ? it->get<int>() : 100;
        };
        const int x = number("x");
        const int y = number("y");
        // The paths travel as a drag's URI list does, and are read back the same way.
        std::vector<gchar*> uris;
        for (const auto& p : *paths) {
            const char* text = p.get_ref<const std::string&>().c_str();
            uris.push_back(as_uris ? g_strdup(text) : g_filename_to_uri(text, nullptr, nullptr));
        }
        uris.erase(std::remove(uris.begin(), uris.end(), nullptr), uris.end());
        uris.push_back(nullptr);
        DroppedPaths dropped = paths_of_uris(uris.data());
        for (gchar* uri : uris) g_free(uri);
        drag_->motion(x, y);
        drag_->leave();
        drag_->drop_started(x, y);
        drag_->dropped(std::move(dropped.paths), std::move(dropped.unreadable));
        responder->respond(json(nullptr));
    } else {
        responder->respond(kelvoro::reject_text(op + " not allowed"));
    }
}

std::optional<std::string> PageOperations::take_armed_answer() {
    std::optional<std::string> answer = std::move(dialog_answer_);
    dialog_answer_.reset();
    dialog_answer_armed_ = false;
    return answer;
}

void show_modal(GtkFileChooserNative* dialog) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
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
