// Small path helpers shared by the tool jobs: a file name's stem and extension as these jobs
// define them, comparing two paths by their components, and the form in which a path is handed
// to ffmpeg or ffprobe. Pure functions; any thread.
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

// The command-line argument that ffmpeg and ffprobe can only read as a file: a relative path
// gets "./" in front, so neither a leading "-" (an option) nor a first component holding a
// colon (a protocol such as "pipe:" or "concat:") changes what the tool does. An absolute path
// is returned as it stands, and so is an empty one.
std::string tool_file_argument(const std::filesystem::path& p);

}  // namespace kelvoro
