// The periodic report a session hands to its status callback. A plain value; any thread.
#pragma once

namespace strandel {

struct SessionStatus {
    double current_time = 0.0;  // the session clock's position, or the duration once ended
    double duration = 0.0;      // fixed when the session opens
    bool playing = false;       // the engine is playing

    bool operator==(const SessionStatus&) const = default;
};

}  // namespace strandel
