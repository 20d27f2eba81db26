/*
 * Splits paths into pieces and answers questions about them from their text alone, without
 * touching the disk. One splitter feeds both the last-name lookup and the comparison, so the two
 * agree on how repeated separators and "." pieces count. The stem is then cut from that last name.
 */
#include "video/paths.h"

#include <vector>

namespace kelvoro {

namespace fs = std::filesystem;

namespace {

// "/" for an absolute path, then every named piece; a "." is kept only as the first piece of
// a relative path.
std::vector<std::string_view> components(const std::string& text) {
    // The pieces are views into `text`, so they must not outlive it; the callers copy or compare
    // them at once.
    std::vector<std::string_view> out;
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '/') out.push_back("/");
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto piece = rest.substr(0, slash);
        // "./a" gives ".", "a" and so differs from "a", while "/./a" gives "/", "a".
        bool keep_dot = out.empty();
        if (!piece.empty() && (piece != "." || keep_dot)) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

std::optional<std::string> final_name(const fs::path& p) {
    auto parts = components(p.native());
    if (parts.empty()) return std::nullopt;
    auto last = parts.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

std::optional<std::string> name_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // For "name." this is an empty string, not none.
    return std::string(name.substr(dot + 1));
}

std::optional<std::string> file_stem(const fs::path& p) {
    auto name = final_name(p);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

fs::path parent_or_current(const fs::path& p) {
    // "a/b/" is "a/b": a trailing separator does not make the path a folder's content.
    std::string text = p.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // "clip.mov" and "clip.mov/" both have an empty parent here, and "/" is its own parent.
    auto parent = fs::path(text).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool same_components(const fs::path& a, const fs::path& b) {
    return components(a.native()) == components(b.native());
}

std::string tool_file_argument(const fs::path& p) {
    const std::string& text = p.native();
    if (text.empty() || text.front() == '/') return text;
    return "./" + text;
}

}  // namespace kelvoro
