// The first frame of a clip as the engine delivers it, for the renderer's tests that draw real
// decoded frames. Test threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "strandel/session.h"

namespace kelvoro::renderer {

inline std::optional<strandel::VideoFrame> engine_first_frame(const std::string& path, strandel::PixelFormat format) {
    auto opened = strandel::Session::open_impl(path, format, true);
    if (!opened) {
        ADD_FAILURE() << opened.error().display();
        return std::nullopt;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<strandel::VideoFrame> first;
    opened->backend().on_frame([&](const strandel::VideoFrame& frame) {
        std::lock_guard lock(mutex);
        if (!first) first = frame;
        arrived.notify_all();
    });
    if (!opened->play()) return std::nullopt;
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return first.has_value(); });
    lock.unlock();
    opened->backend().on_frame(nullptr);
    return first;
}

}  // namespace kelvoro::renderer
