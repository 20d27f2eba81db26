// The scopes of the page's permission set: URL patterns for the system opener and the resource
// folder for reading text files.
#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/os_error.h"
#include "config/app_config.h"

namespace kelvoro::config {
namespace fs = std::filesystem;

namespace {

// Has to match the variable that opens the "fs" group's scope pattern in permissions().
constexpr std::string_view RESOURCE_VARIABLE = "$RESOURCE";

// Asks on behalf of the configured window; null means the operation is refused.
const PermissionGroup* group_for(const AppContext& context, std::string_view operation) {
    return context.permissions.allowing_group(context.window.label, operation);
}

// Whether `path` matches a scope pattern that starts with `variable`, which stands for the
// folder `value`. The folder is compared literally, the rest of the pattern as a path glob.
bool matches_below(std::string_view pattern, std::string_view variable, std::string_view value, std::string_view path) {
    if (!pattern.starts_with(variable) || !path.starts_with(value)) return false;
    return glob_match(pattern.substr(variable.size()), path.substr(value.size()), true);
}

}  // namespace

// Works by recursion: a plain character must equal the text's first one, and the tails are then
// compared. An exhausted pattern matches only exhausted text.
bool glob_match(std::string_view pattern, std::string_view text, bool path_like) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() != '*') {
        return !text.empty() && text.front() == pattern.front() &&
               glob_match(pattern.substr(1), text.substr(1), path_like);
    }
    // Outside paths a single "*" already crosses "/", so two stars are simply handled one after
    // the other.
    const bool crosses = !path_like || pattern.starts_with("**");
    const auto rest = pattern.substr(path_like && crosses ? 2 : 1);
    for (std::size_t taken = 0;; ++taken) {
        if (glob_match(rest, text.substr(taken), path_like)) return true;
        if (taken == text.size() || (!crosses && text[taken] == '/')) return false;
    }
}

bool url_allowed_for_opening(const AppContext& context, std::string_view url) {
    const PermissionGroup* group = group_for(context, "opener:open_url");
    if (!group) return false;
    // One matching pattern is enough; an empty scope would allow nothing here.
    for (const auto& pattern : group->scope)
        if (glob_match(pattern, url, false)) return true;
    return false;
}

common::Expected<fs::path, std::string> resolve_resource_read(const AppContext& context, const fs::path& resource_dir,
                                                              const fs::path& requested) {
    const PermissionGroup* group = group_for(context, "fs:read_text_file");
    if (!group) return common::unexpected(std::string("fs:read_text_file not allowed"));
    std::error_code ec;
    // The folder must exist. Resolving its symlinks too puts both sides of the later prefix
    // comparison in the same form.
    const fs::path base = fs::canonical(resource_dir, ec);
    if (ec) return common::unexpected("resource folder " + resource_dir.string() + " unavailable: " + ec.message());
    // Accepts a path whose last parts do not exist, so success does not mean there is a file. With
    // base "/opt/res", "../x" resolves to "/opt/x" and is refused below.
    const fs::path resolved = fs::weakly_canonical(requested.is_absolute() ? requested : base / requested, ec);
    if (ec) return common::unexpected("cannot resolve " + requested.string() + ": " + ec.message());
    for (const auto& pattern : group->scope)
        if (matches_below(pattern, RESOURCE_VARIABLE, base.native(), resolved.native())) return resolved;
    return common::unexpected("forbidden path: " + requested.string() + " is outside the allowed scope");
}

common::Expected<std::string, std::string> read_resource_text(const AppContext& context, const fs::path& resource_dir,
                                                              const fs::path& requested) {
    auto path = resolve_resource_read(context, resource_dir, requested);
    if (!path) return common::unexpected(std::move(path).error());
    std::error_code ec;
    // Also false for a missing file, which therefore gets this same message. Using the resolved
    // path keeps the read on what was checked.
    if (!fs::is_regular_file(*path, ec)) return common::unexpected("cannot read " + path->string() + ": not a file");
    std::ifstream in(*path, std::ios::binary);
    if (!in) return common::unexpected("cannot read " + path->string() + ": " + common::os_error_text(errno));
    std::ostringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, and so yields an empty string
    // instead of an error.
    text << in.rdbuf();
    if (in.bad()) return common::unexpected("cannot read " + path->string());
    return text.str();
}

}  // namespace kelvoro::config
