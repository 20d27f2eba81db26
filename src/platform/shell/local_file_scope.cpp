/*
 * Decides whether a path on disk lies in the permitted set, by comparing its canonical form with
 * component patterns and two sets of single files. The constructor expands the patterns once and
 * splits them into components; after that only the two file sets change, under mutex_. Paths are
 * resolved before the lock is taken, so file system work does not hold up other threads. A
 * decision asks the forbidden set first, then the allowed set, then the patterns.
 */
#include "platform/shell/local_file_scope.h"

#include <fnmatch.h>

#include <optional>
#include <span>

namespace shell {
namespace fs = std::filesystem;

namespace {

// The components of an absolute path or pattern, without the root and without empty ones.
std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

// Walks both lists from the front by recursion. Pattern {"**", "b"} against {"a", "b"}: skipping 0
// fails because "b" is not "a"; skipping 1 matches "b", both lists end together and the result is
// true.
bool components_match(std::span<const std::string> pattern, std::span<const std::string> path) {
    if (pattern.empty()) return path.empty();
    if (pattern.front() == "**") {
        // The bound is inclusive so that "**" may swallow the whole rest; {"tmp", "**"} therefore
        // also matches the folder {"tmp"} itself.
        for (std::size_t skipped = 0; skipped <= path.size(); ++skipped) {
            if (components_match(pattern.subspan(1), path.subspan(skipped))) return true;
        }
        return false;
    }
    // With flags 0 a "*" also matches a leading dot, so hidden files count.
    return !path.empty() && ::fnmatch(pattern.front().c_str(), path.front().c_str(), 0) == 0 &&
           components_match(pattern.subspan(1), path.subspan(1));
}

// The pattern with its leading variable replaced by the variable's canonical folder; none when
// it names an unknown variable or is not absolute.
std::optional<fs::path> expand_pattern(const std::string& pattern, const LocalFileScope::Variables& variables) {
    if (!pattern.starts_with('$')) {
        fs::path literal(pattern);
        if (!literal.is_absolute()) return std::nullopt;
        return literal;
    }
    for (const auto& [name, folder] : variables) {
        if (!pattern.starts_with(name)) continue;
        const std::string rest = pattern.substr(name.size());
        // Without this check "$TEMPORARY/x" would pass for "$TEMP" followed by "ORARY/x".
        if (!rest.empty() && rest.front() != '/') continue;
        // Requests are compared in canonical form, so a folder reached through a symlink has to be
        // resolved here too, or its pattern would miss the files in it.
        auto base = canonical_scope_path(folder);
        if (!base) return std::nullopt;
        return fs::path(base->string() + rest);
    }
    return std::nullopt;
}

}  // namespace

common::Expected<fs::path, std::string> canonical_scope_path(const fs::path& path) {
    if (path.empty()) return common::unexpected(std::string("empty path"));
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (!ec) absolute = fs::weakly_canonical(absolute, ec);
    if (ec) return common::unexpected("cannot resolve " + path.string() + ": " + ec.message());
    // "/a/b/" has an empty filename and becomes "/a/b"; the root has no relative path and stays
    // "/".
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

LocalFileScope::LocalFileScope(const std::vector<std::string>& patterns, const Variables& variables) {
    for (const auto& pattern : patterns) {
        if (auto expanded = expand_pattern(pattern, variables)) patterns_.push_back(components_of(*expanded));
    }
}

LocalFileScope::Variables LocalFileScope::default_variables() {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return {{"$TEMP", temp}};
}

common::Expected<fs::path, std::string> LocalFileScope::allow_file(const fs::path& path) {
    return add_file(allowed_files_, path);
}

common::Status<std::string> LocalFileScope::forbid_file(const fs::path& path) {
    auto forbidden = add_file(forbidden_files_, path);
    if (!forbidden) return common::unexpected(std::move(forbidden).error());
    return common::Unit{};
}

void LocalFileScope::forbid_canonical_file(const fs::path& canonical) {
    fs::path exact = canonical.lexically_normal();
    // The same trailing-separator rule as in canonical_scope_path, since the sets are searched by
    // equality.
    if (!exact.has_filename() && exact.has_relative_path()) exact = exact.parent_path();
    std::lock_guard lock(mutex_);
    forbidden_files_.insert(std::move(exact));
}

common::Expected<fs::path, std::string> LocalFileScope::add_file(std::set<fs::path>& files, const fs::path& path) {
    auto canonical = canonical_scope_path(path);
    if (!canonical) return common::unexpected(std::move(canonical).error());
    std::lock_guard lock(mutex_);
    files.insert(*canonical);
    return std::move(*canonical);
}

bool LocalFileScope::is_forbidden(const fs::path& path) const {
    auto canonical = canonical_scope_path(path);
    // False does not mean allowed here: is_allowed refuses a path that cannot be resolved as well.
    if (!canonical) return false;
    std::lock_guard lock(mutex_);
    return forbidden_files_.contains(*canonical);
}

bool LocalFileScope::forbids_canonical(const fs::path& canonical) const {
    std::lock_guard lock(mutex_);
    return forbidden_files_.contains(canonical);
}

bool LocalFileScope::is_allowed(const fs::path& path) const {
    auto canonical = canonical_scope_path(path);
    if (!canonical) return false;
    const auto parts = components_of(*canonical);
    std::lock_guard lock(mutex_);
    if (forbidden_files_.contains(*canonical)) return false;
    if (allowed_files_.contains(*canonical)) return true;
    for (const auto& pattern : patterns_) {
        if (components_match(pattern, parts)) return true;
    }
    return false;
}

}  // namespace shell
