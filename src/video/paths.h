// Small path helpers shared by the conversion and the image-sequence export: a file name's
// stem and extension as these jobs define them, and comparing two paths by their components.
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvoro {

// The last component of `p` when it names something ("a/b.mov/" gives "b.mov"; "", "/", "."
// and ".." give none).
std::optional<std::string> final_name(const std::filesystem::path& p);

// The name without its last extension; a leading dot does not start an extension
// (".hidden" stays ".hidden", "a.b.mov" gives "a.b", "name." gives "name").
std::optional<std::string> file_stem(const std::filesystem::path& p);

// The text after the last dot of a name, a leading dot not counting; none without one.
std::optional<std::string> name_extension(std::string_view name);

// The parent folder, or "." when the path has none.
std::filesystem::path parent_or_current(const std::filesystem::path& p);

// Equal when the components match: repeated separators, a trailing separator and "."
// components after the first make no difference; ".." and letters compare as they stand.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kelvoro
