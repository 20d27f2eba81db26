// The page-side operations of the permission set that the page uses: events, full screen,
// resize and file-drop events, open and save dialogs, reading a text file in the resource
// folder, opening a URL with the system. Every operation is checked against the permission
// set and the registered plug-ins; a refused one answers a plain text. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "core/command.h"
#include "platform/shell/fullscreen_gtk.h"
#include "platform/shell/shell.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkFileChooser GtkFileChooser;
typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace shell {

class PageOperations {
public:
    using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

    // `automation`: the application runs with --automation, and the test hooks (operations
    // named "automation:…") exist.
    PageOperations(const kelvoro::config::AppContext& context, std::vector<Plugin> plugins, Emit emit,
                   bool automation = false);
    ~PageOperations();

    // Connects the window's resize and full-screen tracking and the web view's drop signals.
    void attach(GtkWindow* window, GtkWidget* web_view);
    void perform(const std::string& op, const nlohmann::json& args, std::shared_ptr<kelvoro::Responder> responder);

    // Event names the shell emits to the page.
    static constexpr const char* kResizeEvent = "kelvoro://resize";
    static constexpr const char* kDragEnterEvent = "kelvoro://drag-enter";
    static constexpr const char* kDragOverEvent = "kelvoro://drag-over";
    static constexpr const char* kDragDropEvent = "kelvoro://drag-drop";
    static constexpr const char* kDragLeaveEvent = "kelvoro://drag-leave";
    static constexpr const char* kAutomationPrefix = "automation:";

    struct DragState;

private:
    bool plugin_registered(Plugin p) const;
    void open_dialog(const nlohmann::json& args, std::shared_ptr<kelvoro::Responder> responder);
    void save_dialog(const nlohmann::json& args, std::shared_ptr<kelvoro::Responder> responder);
    void perform_automation(const std::string& op, const nlohmann::json& args,
                            std::shared_ptr<kelvoro::Responder> responder);
    // The armed answer of the automation hook, taken once: a path, or none for a cancel.
    std::optional<std::string> take_armed_answer();

    const kelvoro::config::AppContext& context_;
    std::vector<Plugin> plugins_;
    Emit emit_;
    bool automation_ = false;
    bool dialog_answer_armed_ = false;         // a test armed an answer for the next dialog
    std::optional<std::string> dialog_answer_;  // its path; none means cancel
    GtkWindow* window_ = nullptr;
    std::shared_ptr<DragState> drag_;
    std::unique_ptr<FullscreenControl> fullscreen_;
};

// Why the arguments of a page-side operation cannot be used (not an object, a key missing or
// of the wrong type), or none when they can.
std::optional<std::string> operation_argument_problem(const std::string& op, const nlohmann::json& args);

// An open (or save) dialog's answer for the chosen file's name as bytes: its path, null for
// none, or "invalidSourcePath" ("invalidDestinationPath") with a readable form of the name as
// its parameter "name" (and in its detail) when the name is not UTF-8 text.
kelvoro::Answer dialog_answer(bool save, const char* file);

// Shows an open or save dialog modal to the window it was made for: while it is open the window
// takes no click or key, so nothing on the page can start behind it.
void show_modal(GtkFileChooserNative* dialog);

// The window icon (32 × 32 RGBA) made from the bundle icons, or null.
GdkPixbuf* window_icon_pixbuf(const kelvoro::config::AppContext& context);

// The open dialog's pattern for one extension, matching it in any letter case ("mov" →
// "*.[mM][oO][vV]").
std::string case_insensitive_extension_pattern(std::string_view extension);

}  // namespace shell
