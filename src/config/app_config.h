// The application's compiled-in configuration: identity, the one window, the content security
// policies, the local-file scheme's scope, the bundle settings, the page's permission set and the
// embedded page files, gathered into one AppContext at start-up, plus the pure functions the
// shell uses to serve the page and to check what the page asks for. The context is immutable
// once built; every function here is a pure function of its arguments and may be called from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "config/embedded_assets.h"

namespace kelvoro::config {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
};

struct Identity {
    std::string product_name;  // also the package name
    std::string version_text;
    Version version;
    std::string description;
    std::string identifier;  // reverse-domain application id
    std::string author;
};

// The window the shell creates at start-up. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string page;  // key of the page in the asset table, without the leading "/"
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<std::pair<double, double>> position;  // none: the window manager places it
    std::optional<std::pair<double, double>> min_size;
    std::optional<std::pair<double, double>> max_size;
    bool transparent = false;
    bool file_drop_enabled = false;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = false;
    bool decorated = false;
    bool visible = false;
    bool focused = false;
    bool centered = false;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
};

// WINDOW_ICON_SIZE² RGBA pixels, rows packed (stride 4 × width), straight alpha.
struct WindowIcon {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> rgba;
};

// One directive of a content security policy with its sources, in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};
using CspPolicy = std::vector<CspDirective>;

// "name source source; name source; …"
std::string csp_text(const CspPolicy& policy);

struct DevelopmentSettings {
    std::string dev_url;    // the development server the page loads from in a development build
    std::string host;       // parsed from dev_url
    int port = 0;           // parsed from dev_url
    std::string page_dist;  // the page build folder, relative to the configuration
};

// The local-file scheme ("asset:"), its HTTP form and the path patterns it may serve. The
// patterns use "$TEMP" for the system temporary folder; "**" matches any path below.
struct LocalFileScheme {
    bool enabled = false;
    std::string scheme;
    std::string http_form;
    std::vector<std::string> scope;
};

struct BundleSettings {
    std::vector<std::string> icons;              // relative to the resource folder's parent
    std::vector<std::string> external_programs;  // placed beside the executable
    std::vector<std::string> resource_files;     // the notices and licence texts
};

// One group of shell operations the page may call, with the scope its arguments must match
// (none: any argument). Operation names are "<group>:<operation>".
struct PermissionGroup {
    std::string name;
    std::vector<std::string> operations;
    std::vector<std::string> scope;
};

struct PermissionSet {
    std::vector<std::string> windows;  // window labels the set applies to
    std::vector<PermissionGroup> groups;

    std::size_t operation_count() const;
    // The group that allows `operation` for the window `label`, or null when it is refused.
    const PermissionGroup* allowing_group(std::string_view label, std::string_view operation) const;
};

struct AppContext {
    Identity identity;
    WindowConfig window;
    WindowIcon window_icon;
    CspPolicy production_csp;
    CspPolicy development_csp;
    bool development_build = false;  // load the page from the development server
    DevelopmentSettings development;
    LocalFileScheme local_files;
    BundleSettings bundle;
    PermissionSet permissions;
    const EmbeddedAssetTable* assets = nullptr;
};

// Builds the context from the compiled-in configuration. Fails (with a one-line text) only if a
// compiled-in constant does not parse or the embedded table is malformed.
common::Expected<AppContext, std::string> build_app_context();

// The answer to a request for the page's own origin.
struct AssetResponse {
    std::string key;        // the table key that was served
    std::string body;       // decompressed bytes
    std::string mime_type;
    std::optional<std::string> csp;  // Content-Security-Policy header, for pages only
};

// Serves `path` from the asset table: "" and "/" name "/index.html", one trailing "/" is ignored,
// a path that names no key is answered with "/index.html". A page carries the production policy
// with the table's script digests for it appended to script-src. Fails only if the stored bytes
// do not decompress.
common::Expected<AssetResponse, std::string> serve_asset(const AppContext& context, std::string_view path);

// The MIME type for a key, from its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view key);

// Whether the page may hand `url` to the system opener (the opening group's URL patterns).
bool url_allowed_for_opening(const AppContext& context, std::string_view url);

// The canonical path of `requested` (relative to `resource_dir`, or absolute) if the file-system
// group's scope allows reading it: ".." steps, symlinks and doubled separators are resolved
// first, so nothing outside the resource folder passes. Otherwise a plain text refusal.
common::Expected<std::filesystem::path, std::string> resolve_resource_read(
    const AppContext& context, const std::filesystem::path& resource_dir, const std::filesystem::path& requested);

// resolve_resource_read, then the file's contents.
common::Expected<std::string, std::string> read_resource_text(
    const AppContext& context, const std::filesystem::path& resource_dir, const std::filesystem::path& requested);

// Whether `text` matches the glob `pattern`: "*" matches any run of characters, except "/" when
// `path_like` (then "**" matches across "/").
bool glob_match(std::string_view pattern, std::string_view text, bool path_like);

}  // namespace kelvoro::config
