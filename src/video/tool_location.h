// Finding the ffmpeg and ffprobe programs: a tested file beside the running executable first
// (the plain name, then the name with this build's target triple), else the PATH. Nothing is
// cached; every call looks again. Stateless; any thread (it blocks on the file system).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"

namespace kelvoro {

// The target triple this build runs on, the suffix of a shipped program's second name.
std::string_view build_target_triple();

// The path of a program `name` ("ffmpeg", "ffprobe") to start, or "binaryNotFound" with
// the parameter "name".
AppResult<std::filesystem::path> require_bin(std::string_view name);

// The search itself, with the executable's path and the PATH value given: `exe` absent means
// the executable's path could not be found; `path_env` absent means PATH is not set.
AppResult<std::filesystem::path> locate_program(std::string_view name,
                                                const std::optional<std::filesystem::path>& exe,
                                                const std::optional<std::string>& path_env);

// Whether `file` passes the tests for a shipped program: a regular file (links followed) of
// at least 1,000,000 bytes whose first read of up to 512 bytes starts with an executable
// signature and holds no placeholder marker.
bool is_usable_shipped_program(const std::filesystem::path& file);

}  // namespace kelvoro
