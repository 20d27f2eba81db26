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
// is initialised. The device display gets one thread per core (at most 16), the renderer's own
// default; every display made after it (the web view's, here and in its web process) gets the
// page's few threads.
inline constexpr const char* kRendererThreadsVariable = "LP_NUM_THREADS";
inline constexpr const char* kPageRendererThreads = "2";

// Makes the device display with one thread per core, then sets the page's count for the
// displays made later; a count the user set holds for all of them. It changes the environment,
// so the application calls it at start-up, before any other thread starts. Making the display
// later (device_display) never touches the environment.
void settle_renderer_threads();

// Whether a space-separated extension list names `name` exactly.
bool extension_listed(const char* list, const char* name);

}  // namespace kelvoro::gl
