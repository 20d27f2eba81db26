// A player's engine session opened as `start_native_player` begins, so that the file is open
// and its opening frames decoded by the time the player thread starts; what the opened stream
// tells of the file, which spares the start its probe; and the GPU work prepared for the stream
// meanwhile, for the view. The opening task delivers all three on a blocking thread; the start
// takes the description, the view creation the GPU work and the player thread the session, and
// whoever lets go of one last releases what nobody took. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "native_player/loop_ports.h"

namespace kelvoro {

// One value handed from the task that makes it to the one taker. A value delivered after the
// take, or a second delivery, is released by the delivering call. Any thread.
template <class T>
class HandOver {
public:
    void deliver(T value) {
        std::lock_guard lock(mutex_);
        if (taken_ || value_) return;  // nobody will take it: released on return, after the unlock
        value_.emplace(std::move(value));
        arrived_.notify_all();
    }

    // The value if it arrives within `bound`; none otherwise. Later deliveries are released.
    std::optional<T> take(std::chrono::milliseconds bound) {
        std::optional<T> out;
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, bound, [&] { return value_.has_value(); });
        taken_ = true;
        out.swap(value_);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<T> value_;
    bool taken_ = false;
};

class EarlySession {
public:
    // The opening task's result; a second delivery is ignored.
    void deliver(strandel::Result<OpenedSession> opened) { session_.deliver(std::move(opened)); }

    // The session if it opened in `format`; none if it failed, chose another format or has not
    // arrived within `bound` (a late one is released by its task). Gives the session up either way.
    std::unique_ptr<PlayerEngineSession> take(strandel::PixelFormat format, std::chrono::milliseconds bound);

    // What the opened stream tells of the file (none when it failed or tells it inexactly);
    // delivered as soon as the file is open.
    void describe(std::optional<VideoMetadata> metadata) { metadata_.deliver(std::move(metadata)); }

    // The description if it arrives within `bound` and has one; none otherwise.
    std::optional<VideoMetadata> take_description(std::chrono::milliseconds bound);

    // The shape of the opened stream's frames (none when it failed), for the GPU work.
    void deliver_shape(std::optional<RendererShape> shape) { shape_.deliver(shape); }

    // The shape if it arrives within `bound` and there is one; none otherwise.
    std::optional<RendererShape> take_shape(std::chrono::milliseconds bound);

    // The GPU work prepared for the stream (none when nothing could be prepared).
    void deliver_gpu(std::shared_ptr<PreparedGpu> gpu) { gpu_.deliver(std::move(gpu)); }

    // The GPU work if it arrives within `bound`; none otherwise. Gives it up either way.
    std::shared_ptr<PreparedGpu> take_gpu(std::chrono::milliseconds bound);

private:
    HandOver<strandel::Result<OpenedSession>> session_;
    HandOver<std::optional<VideoMetadata>> metadata_;
    HandOver<std::optional<RendererShape>> shape_;
    HandOver<std::shared_ptr<PreparedGpu>> gpu_;
};

}  // namespace kelvoro
