// The compiled-in configuration and the building of the application context.
#include "config/app_config.h"

#include <algorithm>
#include <charconv>

#include <glib.h>

namespace kelvoro::config {
namespace {

// Must be three decimal numbers joined by dots: parse_version rejects anything else, and
// build_app_context then fails.
constexpr std::string_view VERSION = "0.6.2";
constexpr std::string_view DEV_URL = "http://localhost:1420/";

// The command bridge's scheme and the local-file scheme, each with its HTTP form on a loopback
// host named after the scheme.
constexpr std::string_view IPC_SCHEME = "ipc:";
constexpr std::string_view IPC_HTTP_FORM = "http://ipc.localhost";
// Used by both the content policies and local_files, so the scheme that is served and the scheme
// the page may load from stay the same.
constexpr std::string_view ASSET_SCHEME = "asset:";
constexpr std::string_view ASSET_HTTP_FORM = "http://asset.localhost";

// Leaves `version` at 0.0.0; build_app_context fills it from `version_text`, so the number is
// written down once.
Identity identity() {
    return Identity{
        .product_name = "kelvoro",
        .version_text = std::string(VERSION),
        .version = {},
        .description = "Quick preview and conversion tool for HAP/NotchLC codec video files",
        .identifier = "app.kelvoro.desktop",
        .author = "kelvoro developers",
    };
}

WindowConfig main_window() {
    WindowConfig w;
    // Must equal the label listed in permissions(): the scope checks ask with this window's label,
    // and a mismatch refuses every operation.
    w.label = "main";
    w.page = "index.html";
    w.title = "kelvoro";
    w.width = 800.0;
    w.height = 600.0;
    w.transparent = true;
    w.file_drop_enabled = true;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.decorated = w.visible = w.focused = true;
    return w;
}

// Copies the views into owned strings, so a policy does not depend on the lifetime of the list it
// was written from.
std::vector<std::string> sources(std::initializer_list<std::string_view> list) {
    return {list.begin(), list.end()};
}

// The base of both policies. script-src holds only 'self' here; page_policy appends the script
// digests when a page is served. Directive order carries through to the header text.
CspPolicy production_policy() {
    const auto media = sources({"'self'", ASSET_SCHEME, ASSET_HTTP_FORM});
    auto images = media;
    images.push_back("data:");
    return {
        {"default-src", sources({"'self'"})},
        {"connect-src", sources({"'self'", IPC_SCHEME, IPC_HTTP_FORM})},
        {"script-src", sources({"'self'"})},
        {"style-src", sources({"'self'", "'unsafe-inline'"})},
        {"media-src", media},
        {"img-src", images},
    };
}

// `name` must be present in `policy`, as the search result is dereferenced directly. The reference
// points into the vector and holds only while no directive is added or removed.
CspDirective& directive(CspPolicy& policy, std::string_view name) {
    return *std::find_if(policy.begin(), policy.end(), [&](const CspDirective& d) { return d.name == name; });
}

CspPolicy development_policy(const DevelopmentSettings& dev) {
    CspPolicy policy = production_policy();
    const std::string server = dev.host + ":" + std::to_string(dev.port);
    auto& connect = directive(policy, "connect-src").sources;
    connect.push_back("ws://" + server);
    connect.push_back("http://" + server);
    // `connect` and `script` refer to elements of `policy`; growing their source lists does not
    // move the directives themselves.
    auto& script = directive(policy, "script-src").sources;
    script.push_back("'unsafe-eval'");
    // Browsers ignore 'unsafe-inline' once a script digest stands in the same directive. It works
    // here because digests are appended only to copies of the production policy.
    script.push_back("'unsafe-inline'");
    return policy;
}

LocalFileScheme local_files() {
    return {.enabled = true,
            .scheme = std::string(ASSET_SCHEME),
            .http_form = std::string(ASSET_HTTP_FORM),
            .scope = {"$TEMP/**"}};
}

// Icons as the bundle lists them. The macOS icon set (icon.icns) has no use on Linux and is not
// shipped.
BundleSettings bundle() {
    return {
        .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"},
        .external_programs = {"binaries/ffmpeg", "binaries/ffprobe"},
        .resource_files = {"resources/THIRD-PARTY-NOTICES.txt", "resources/licenses/COPYING.LGPLv2.1",
                           "resources/licenses/COPYING.snappy", "resources/licenses/THIRD_PARTY_FFMPEG.md"},
    };
}

// Prefixes each operation with the group's name: "fs" with "read_text_file" becomes
// "fs:read_text_file", the full form allowing_group compares. An omitted scope stays empty.
PermissionGroup group(std::string name, std::initializer_list<std::string_view> operations,
                      std::vector<std::string> scope = {}) {
    // `name` is copied, not moved, because the loop below still needs it for the prefixes.
    PermissionGroup g{name, {}, std::move(scope)};
    for (auto op : operations) g.operations.push_back(name + ":" + std::string(op));
    return g;
}

// An operation missing here is refused. A test fixes the total at 99 distinct names, so adding or
// removing one means changing that number too. Only the "opener" and "fs" groups carry a scope.
PermissionSet permissions() {
    PermissionSet set;
    set.windows = {"main"};
    set.groups = {
        group("app", {"name", "version", "identifier", "shell_version", "bundle_type",
                      "supports_multiple_windows", "register_listener", "remove_listener"}),
        group("event", {"listen", "unlisten", "emit", "emit_to"}),
        group("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                       "is_absolute"}),
        group("window",
              {"get_all_windows", "inner_position", "outer_position", "inner_size", "outer_size",
               "scale_factor", "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
               "cursor_position", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
               "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
               "is_resizable", "is_visible", "title", "theme", "activity_name", "scene_identifier",
               "internal_toggle_maximize", "set_fullscreen"}),
        group("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}),
        group("image", {"new", "from_bytes", "from_path", "rgba", "size"}),
        group("menu", {"new", "default", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                       "popup", "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked",
                       "set_accelerator", "set_icon", "set_as_app_menu", "set_as_window_menu",
                       "set_as_help_menu", "set_as_windows_menu"}),
        group("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                       "set_title", "set_tooltip", "set_visible"}),
        group("resources", {"close"}),
        group("dialog", {"message", "open", "save"}),
        group("opener", {"open_url", "reveal_item_in_dir"}, {"mailto:*", "tel:*", "http://*", "https://*"}),
        group("fs", {"read_text_file"}, {"$RESOURCE/**"}),
    };
    return set;
}

// Reads number, dot, number, dot, number and must end exactly at the end of the text: "0.6.2"
// gives 0, 6 and 2.
common::Expected<Version, std::string> parse_version(std::string_view text) {
    Version v;
    // Pointers to the three members let one loop fill them in reading order.
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            // The end is tested before the character is read. "0.6" stops here on the third round,
            // with no dot left.
            if (at == end || *at != '.') return common::unexpected("invalid version \"" + std::string(text) + "\"");
            ++at;
        }
        // Takes digits only, with no sign or leading blank, and stops at the first other
        // character. An empty part, as in "0..2", and a number too large for 64 bits both set
        // `ec`.
        auto [next, ec] = std::from_chars(at, end, *parts[i]);
        if (ec != std::errc{}) return common::unexpected("invalid version \"" + std::string(text) + "\"");
        at = next;
    }
    if (at != end) return common::unexpected("invalid version \"" + std::string(text) + "\"");
    return v;
}

common::Expected<DevelopmentSettings, std::string> parse_development_settings(std::string_view url) {
    GError* error = nullptr;
    // The view need not end in a null byte, so a temporary string supplies one; it lives until the
    // call returns.
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        // The message is copied out before the error that owns it is freed.
        std::string message = "invalid development address \"" + std::string(url) + "\": " + error->message;
        g_error_free(error);
        return common::unexpected(std::move(message));
    }
    // Still owned by `uri`, so it has to be copied into `dev` before the unref below. A null host
    // becomes an empty string and is refused with the missing port.
    const char* host = g_uri_get_host(uri);
    DevelopmentSettings dev{std::string(url), host ? host : "", g_uri_get_port(uri), "../dist"};
    g_uri_unref(uri);
    // GLib reports -1 when the address has no port; with these flags it does not fill in the
    // scheme's default.
    if (dev.host.empty() || dev.port <= 0)
        return common::unexpected("development address \"" + std::string(url) + "\" names no host and port");
    return dev;
}

common::Expected<WindowIcon, std::string> window_icon() {
    const auto pixels = embedded_window_icon_rgba();
    // 32 × 32 pixels of 4 bytes make 4096. Checking first means the returned width and height
    // always describe the copied bytes.
    if (pixels.size() != std::size_t{WINDOW_ICON_SIZE} * WINDOW_ICON_SIZE * 4)
        return common::unexpected(std::string("the embedded window icon has the wrong size"));
    return WindowIcon{WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, {pixels.begin(), pixels.end()}};
}

}  // namespace

// Empty text marks the first directive, so "; " goes between directives and never at the ends. A
// directive without sources is written as its bare name.
std::string csp_text(const CspPolicy& policy) {
    std::string text;
    for (const auto& d : policy) {
        if (!text.empty()) text += "; ";
        text += d.name;
        for (const auto& source : d.sources) text += " " + source;
    }
    return text;
}

// An operation listed in two groups counts twice; this is a sum, not a count of distinct names.
std::size_t PermissionSet::operation_count() const {
    std::size_t count = 0;
    for (const auto& g : groups) count += g.operations.size();
    return count;
}

// Label and operation are compared whole, so "event" alone matches nothing. The first group
// listing the operation wins. The pointer refers into `groups` and is valid only while the set
// lives unchanged.
const PermissionGroup* PermissionSet::allowing_group(std::string_view label, std::string_view operation) const {
    if (std::find(windows.begin(), windows.end(), label) == windows.end()) return nullptr;
    for (const auto& g : groups)
        if (std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end()) return &g;
    return nullptr;
}

// Stops at the first failing part and returns its text, so a caller never gets a half-filled
// context.
common::Expected<AppContext, std::string> build_app_context() {
    AppContext context;
    context.identity = identity();
    auto version = parse_version(context.identity.version_text);
    if (!version) return common::unexpected(std::move(version).error());
    context.identity.version = *version;

    // Parsed in every build, not just development ones, so a malformed DEV_URL fails a production
    // start as well.
    auto dev = parse_development_settings(DEV_URL);
    if (!dev) return common::unexpected(std::move(dev).error());
    context.development = std::move(*dev);
#ifdef KELVORO_DEVELOPMENT_BUILD
    context.development_build = true;
#endif

    context.window = main_window();
    auto icon = window_icon();
    if (!icon) return common::unexpected(std::move(icon).error());
    context.window_icon = std::move(*icon);

    context.production_csp = production_policy();
    // Reads the host and port from `context.development`, which must therefore be filled first.
    context.development_csp = development_policy(context.development);
    context.local_files = local_files();
    context.bundle = bundle();
    context.permissions = permissions();
    // Points at static data and is not owned, so copies of the context share one table.
    context.assets = &embedded_asset_table();
    return context;
}

}  // namespace kelvoro::config
