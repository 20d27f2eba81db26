// How a Session is opened, with the seams tests use: the time source, whether the session thread
// tries to open sound, and the frame source it plays. Session::open_impl is open_session with
// the defaults. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "session_loop.h"
#include "strandel/session.h"

namespace strandel {

struct SessionSetup {
    std::string path;
    PixelFormat format = PixelFormat::Rgba;
    // When set, replaces `format` with its choice for the probed stream, or refuses the stream.
    FormatChooser choose_format;
    bool timeline = true;
    std::shared_ptr<const TimeSource> time = steady_time();
    bool with_sound = true;
    // Makes the session thread's frame source; when empty, a CpuSource over a fresh decoder of
    // `path`. An error here is the session thread failing to start its decoder.
    std::function<Result<std::unique_ptr<VideoSource>>(std::shared_ptr<SessionShared>)> make_source;
};

Result<Session> open_session(SessionSetup setup);
// open_session, answering the pixel format the session delivers.
Result<ChosenSession> open_chosen_session(SessionSetup setup);

// The container duration in seconds as a session reports it: unknown or negative → 0.
double session_duration(std::int64_t container_duration_micros);

}  // namespace strandel
