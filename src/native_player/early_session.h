// A player's engine session opened while `start_native_player` is still probing the file, so
// that the file is open and its opening frames decoded by the time the player thread starts.
// The opening task delivers into it on a blocking thread, the player thread takes it, and
// whoever lets go of it last releases a session nobody took. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "native_player/loop_ports.h"

namespace kelvoro {

class EarlySession {
public:
    // The opening task's result; a second delivery is ignored.
    void deliver(strandel::Result<OpenedSession> opened);

    // The session if it opened in `format`; none if it failed, chose another format or has not
    // arrived within `bound` (a late one is released by its task). Gives the session up either way.
    std::unique_ptr<PlayerEngineSession> take(strandel::PixelFormat format, std::chrono::milliseconds bound);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<strandel::Result<OpenedSession>> opened_;
    bool taken_ = false;
};

}  // namespace kelvoro
