// Process start-up and life cycle: builds the application on the shell, registers the shared
// state objects and the command dispatcher, builds the application context on its own thread,
// runs the event loop and the exit clean-up. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "common/expected.h"
#include "config/app_config.h"
#include "core/dispatcher.h"

namespace kelvoro {

using ContextBuilder = std::function<common::Expected<config::AppContext, std::string>()>;

// The dispatcher with every command of the application.
const Dispatcher& application_dispatcher();

// Starts the application; never returns. Called before any other thread starts: it sets the
// environment (platform/gl/egl_device.h). `build_context` is the configuration's own builder
// except in tests of the start-up failure paths.
[[noreturn]] void run(int argc, char** argv, const ContextBuilder& build_context = config::build_app_context);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Exits the process with
// status 101 when the thread cannot be created or the build fails.
config::AppContext build_context_on_large_stack(const ContextBuilder& build);

}  // namespace kelvoro
