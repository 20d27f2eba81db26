// The periodic report a session hands to its status callback. A plain value; any thread.
#pragma once

namespace strandel {

struct SessionStatus {
    double current_time = 0.0;  // the session clock's position, held at the duration past the end
    double duration = 0.0;      // fixed when the session opens
    bool playing = false;       // the engine is playing
    // The last frame has been shown (or decoding failed) and no more come until a seek. A clock
    // past the end is not enough: a decoder behind it may still have frames to show.
    bool ended = false;

    bool operator==(const SessionStatus&) const = default;
};

}  // namespace strandel
