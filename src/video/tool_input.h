// The format a tool is told to read a person's file as. It is found in this process, by the
// engine's format probe, before any tool program runs on the file: a file whose format lists
// other files or addresses (a playlist, a manifest, a list of files) is refused there, so no
// tool ever opens what it names, and a tool given the format found cannot choose another.
// Blocking (reads the file's first bytes); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"

namespace kelvoro {

// The short name of the demuxer for `path` ("mov", "matroska", ...); none when no demuxer
// recognises the file, which the tool then fails on as ever. A list of other files or
// addresses, or a file that cannot be read, fails with `failure` and the reason as detail
// ("not a media file: ...").
AppResult<std::optional<std::string>> tool_input_format(const std::filesystem::path& path, ErrorCode failure);

// `args` with "-f" and `format` put before their first "-i" (ffmpeg's input), or at their start
// when the input comes bare (ffprobe, which reads its one input with that format); unchanged
// without a format.
std::vector<std::string> with_input_format(std::vector<std::string> args, const std::optional<std::string>& format);

}  // namespace kelvoro
