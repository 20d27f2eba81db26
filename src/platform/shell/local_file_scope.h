// The scope of the local-file scheme: which files on disk the web view may load through it.
// Configured patterns (a leading variable such as "$TEMP", then path components where "**" spans
// any number of components and "*", "?" and "[...]" work inside one) allow whole folders; single
// files are allowed and forbidden at run time. Forbidden wins, and a file once forbidden stays
// forbidden for the life of the scope. Every path is made canonical (absolute, "..", ".",
// doubled separators and symlinks resolved) before it is matched, so no spelling of a path gets
// past a decision made for another. Plain C++, no GTK; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/expected.h"

namespace shell {

class LocalFileScope {
public:
    using Variables = std::map<std::string, std::filesystem::path>;

    // `patterns` may start with one of `variables` followed by "/" or nothing; a pattern that
    // starts with "$" but names no known variable matches nothing.
    LocalFileScope(const std::vector<std::string>& patterns, const Variables& variables);

    // "$TEMP": the system temporary folder.
    static Variables default_variables();

    // Allows exactly this file; the result is the canonical path it was allowed under. Fails
    // only when the path cannot be made canonical. A forbidden file stays forbidden all the same.
    common::Expected<std::filesystem::path, std::string> allow_file(const std::filesystem::path& path);
    // Forbids exactly this file for good. Fails only when the path cannot be made canonical;
    // such a path is never allowed either.
    common::Status<std::string> forbid_file(const std::filesystem::path& path);
    // Forbids for good exactly this canonical path, as allow_file gave it, resolving nothing:
    // whatever a link in it points at by now, the file allowed under it is the one forbidden.
    void forbid_canonical_file(const std::filesystem::path& canonical);

    bool is_forbidden(const std::filesystem::path& path) const;
    // Whether this canonical path is forbidden, without resolving it: what an open transfer
    // asks before each piece of the file it opened under that path.
    bool forbids_canonical(const std::filesystem::path& canonical) const;
    // Not forbidden, and allowed by a pattern or as a single file.
    bool is_allowed(const std::filesystem::path& path) const;

private:
    common::Expected<std::filesystem::path, std::string> add_file(std::set<std::filesystem::path>& files,
                                                                  const std::filesystem::path& path);

    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> patterns_;  // split into components
    std::set<std::filesystem::path> allowed_files_;
    std::set<std::filesystem::path> forbidden_files_;
};

// The canonical form the scope matches on: absolute, symlinks of the existing part resolved,
// the rest normalised, no trailing separator. Fails for an empty path, a symlink loop, a
// component that cannot be read and the like.
common::Expected<std::filesystem::path, std::string> canonical_scope_path(const std::filesystem::path& path);

}  // namespace shell
