// The native save dialog of the page: proposes a path, offers the page's filters, asks before
// an existing file is replaced, and completes a typed name that has no extension with the
// chosen filter's extension (ffmpeg picks the output container from the extension, so a name
// without one cannot be written). Main thread only, except the pure helpers, which any thread
// may call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;

namespace shell {

// One filter of a dialog: a name and the extensions it shows (without the dot).
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// The filters of a dialog call, [{"name", "extensions": [...]}]. Entries that are not objects,
// names that are not text and extensions that are not plain letters and digits are left out.
std::vector<DialogFilter> read_dialog_filters(const nlohmann::json& filters);

// The path with "." and the extension appended when its file name has no extension (a name's
// leading dot starts no extension; a trailing dot takes the extension without another dot).
// An empty extension changes nothing.
std::string with_default_extension(std::string_view path, std::string_view extension);

// Shows the save dialog for the call's arguments {"title"?, "defaultPath"?, "filters"?} and
// calls `done` once with the chosen path, or with nothing when the user cancels.
void show_save_dialog(GtkWindow* parent, const nlohmann::json& args,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace shell
