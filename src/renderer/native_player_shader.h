// The video shader, compiled into the executable: one GLSL text with the vertex entry point
// `vs_main` and the fragment entry points `fs_video`, `fs_video_nv12` and `fs_checker`. A stage
// is made by prefixing the text with a version line and the entry point to build. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvoro::renderer {

inline constexpr std::string_view kShaderLabel = "native-player-shader";

// The complete source of the vertex stage.
std::string vertex_stage_source();
// The complete source of a fragment stage whose main runs `entry_point`.
std::string fragment_stage_source(std::string_view entry_point);

}  // namespace kelvoro::renderer
