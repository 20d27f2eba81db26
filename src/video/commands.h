// The commands of the media tool jobs, added to the dispatcher at start-up. Called once on
// the main thread before any command runs.
#pragma once

#include "core/dispatcher.h"

namespace kelvoro {

void register_video_commands(Dispatcher& dispatcher);

}  // namespace kelvoro
