// The process-wide EGL display on the device platform: a hardware device when there is one,
// else the software renderer. Made on first use and never terminated, because other users of
// EGL in the process (the web view) may share the driver's state. Any thread.
#pragma once

#include <string>

#include "common/expected.h"
#include "platform/gl/gl_api.h"

namespace kelvoro::gl {

// The initialised display, or why none could be made. The first call decides for the process.
common::Expected<EGLDisplay, std::string> device_display();

// The software renderer's thread count per display is read from this variable when a display
// is initialised. The application sets it for the web view's displays at start-up; the device
// display is initialised with one thread per core (at most 16), the renderer's own default.
inline constexpr const char* kRendererThreadsVariable = "LP_NUM_THREADS";
inline constexpr const char* kPageRendererThreads = "2";

// Whether a space-separated extension list names `name` exactly.
bool extension_listed(const char* list, const char* name);

}  // namespace kelvoro::gl
