// The window's layer for the native video views: the shell puts it in the window's overlay under
// the web view, and the native view finds it in the widget tree by this name.
#pragma once

namespace shell {

inline constexpr const char* kVideoLayerName = "kelvoro-video-layer";

}  // namespace shell
