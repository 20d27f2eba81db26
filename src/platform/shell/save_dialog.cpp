/*
 * Asks for the place to save a file and hands the path, or none on cancel, to a callback, after
 * giving a name without an extension the one of the chosen filter. One heap-allocated request
 * travels through the whole exchange: it is released into a signal connection as a raw pointer,
 * and the response handler takes it back into a unique_ptr. The chooser's response ends the
 * request or leads to a replace question, and declining that question opens a new chooser with the
 * same request. Filter reading and name completion are kept apart from the dialogs, so an armed
 * automation answer goes through them too.
 */
#include "platform/shell/save_dialog.h"

#include "platform/shell/page_operations.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace shell {

using nlohmann::json;

namespace {

// Accepts 1 to 16 ASCII letters or digits. The text is later appended to a path, so "a/b" or "*"
// must not get through; "tar.gz" is refused too, for its dot.
bool plain_extension(const std::string& ext) {
    if (ext.empty() || ext.size() > 16) return false;
    for (unsigned char c : ext)
        if (!g_ascii_isalnum(c)) return false;
    return true;
}

std::string text_field(const json& args, const char* key, std::string fallback = {}) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// One save dialog from its call to its single answer, across a replace question and a reopen.
struct SaveRequest {
    GtkWindow* parent;
    json args;
    // Runs parallel to shown_filters: entry i here is the source of widget i there.
    std::vector<DialogFilter> filters;
    std::function<void(std::optional<std::string>)> done;
    std::vector<GtkFileFilter*> shown_filters;  // owned by the dialog while it is shown
};

void show(std::unique_ptr<SaveRequest> request);

// The extension of the filter the user left selected, else of the first filter.
std::string chosen_extension(const SaveRequest& request, GtkFileChooser* chooser) {
    GtkFileFilter* selected = gtk_file_chooser_get_filter(chooser);
    for (size_t i = 0; i < request.shown_filters.size(); ++i)
        if (request.shown_filters[i] == selected && !request.filters[i].extensions.empty())
            return request.filters[i].extensions.front();
    // Also reached when the selected filter has no usable extension. With "All files" (its "*" was
    // refused) selected and a "mov" filter after it, the result is "mov".
    for (const auto& f : request.filters)
        if (!f.extensions.empty()) return f.extensions.front();
    return {};
}

void on_replace_answer(GtkDialog* dialog, int response, gpointer data) {
    std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
    // Copied before the destroy below, which frees the string attached to the dialog.
    std::string path = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "kelvoro-path"));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response == GTK_RESPONSE_ACCEPT) {
        request->done(path);
        return;
    }
    // Declined: back to the chooser with the completed name, as the chooser's own question does.
    request->args["defaultPath"] = path;
    // For "/a/clip.mov" the new chooser opens in /a with that name filled in. Accepted unchanged,
    // the name already has an extension, so the chooser's own overwrite question is the one that
    // counts.
    show(std::move(request));
}

// The chooser asked about the name as typed; the completed name needs its own question.
void ask_replace(std::unique_ptr<SaveRequest> request, const std::string& path) {
    gchar* name = g_path_get_basename(path.c_str());
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* folder_name = g_path_get_basename(folder);
    GtkWidget* dialog = gtk_message_dialog_new(request->parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "A file named “%s” already exists. Do you want to replace it?", name);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "The file already exists in “%s”. Replacing it will overwrite its contents.",
                                             folder_name);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
    // Enter cancels, so replacing a file takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_object_set_data_full(G_OBJECT(dialog), "kelvoro-path", g_strdup(path.c_str()), g_free);
    g_free(name);
    g_free(folder);
    g_free(folder_name);
    g_signal_connect(dialog, "response", G_CALLBACK(on_replace_answer), request.release());
    gtk_widget_show(dialog);
}

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
    std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
            chosen = file;
            g_free(file);
        }
    }
    // Must come before the unref: the filter pointers compared here belong to the dialog.
    std::string extension = chosen ? chosen_extension(*request, chooser) : std::string();
    g_object_unref(dialog);
    if (!chosen) {
        request->done(std::nullopt);
        return;
    }
    std::string completed = with_default_extension(*chosen, extension);
    // An unchanged name was already confirmed by the chooser. If "clip" was typed and became
    // "clip.mov", the chooser only checked "clip".
    if (completed != *chosen && g_file_test(completed.c_str(), G_FILE_TEST_EXISTS)) {
        ask_replace(std::move(request), completed);
        return;
    }
    request->done(completed);
}

void show(std::unique_ptr<SaveRequest> request) {
    std::string title = text_field(request->args, "title", "Save");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), request->parent,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK 3 leaves this off, and a conversion replaces an existing file when it commits.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // After a declined replacement these still point to the filters of the previous, released
    // dialog.
    request->shown_filters.clear();
    for (const auto& f : request->filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, case_insensitive_extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        request->shown_filters.push_back(filter);
    }
    std::string default_path = text_field(request->args, "defaultPath");
    if (!default_path.empty()) {
        gchar* folder = g_path_get_dirname(default_path.c_str());
        gchar* name = g_path_get_basename(default_path.c_str());
        // When the folder does not exist the suggested name is still set, and the chooser picks
        // its own folder.
        if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), request.release());
    show_modal(dialog);
}

}  // namespace

// Entries that are not objects and extensions that are not plain are skipped silently. A filter
// left without extensions stays in the list, so it is still offered by name.
std::vector<DialogFilter> read_dialog_filters(const json& filters) {
    std::vector<DialogFilter> out;
    if (!filters.is_array()) return out;
    for (const auto& f : filters) {
        if (!f.is_object()) continue;
        DialogFilter filter{text_field(f, "name"), {}};
        auto exts = f.find("extensions");
        if (exts != f.end() && exts->is_array())
            for (const auto& ext : *exts)
                if (ext.is_string() && plain_extension(ext.get<std::string>()))
                    filter.extensions.push_back(ext.get<std::string>());
        out.push_back(std::move(filter));
    }
    return out;
}

// With "mov": "/a/clip" and "/a/clip." both become "/a/clip.mov", "/a/.notes" becomes
// "/a/.notes.mov", and "/a/clip.avi" stays as it is.
std::string with_default_extension(std::string_view path, std::string_view extension) {
    std::string out(path);
    if (extension.empty()) return out;
    // Only the last component is searched for a dot, so the one in "/a.b/clip" does not pass for
    // an extension.
    size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (name.empty()) return out;
    // A dot counts when it has text on both sides; a leading one marks a hidden file.
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) return out;
    bool trailing_dot = dot != std::string_view::npos && dot > 0 && dot + 1 == name.size();
    if (!trailing_dot) out += '.';
    out += extension;
    return out;
}

// Returns once the dialog is shown; done runs later, from a response handler. The arguments are
// copied because they must outlive this call, while parent is kept as a bare pointer and used
// again for each further dialog.
void show_save_dialog(GtkWindow* parent, const json& args, std::function<void(std::optional<std::string>)> done) {
    auto request = std::make_unique<SaveRequest>();
    request->parent = parent;
    request->args = args.is_object() ? args : json::object();
    auto filters = request->args.find("filters");
    request->filters = read_dialog_filters(filters == request->args.end() ? json() : *filters);
    request->done = std::move(done);
    show(std::move(request));
}

}  // namespace shell
