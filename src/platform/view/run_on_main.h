// Bounded hand-off of view work to the main thread (the thread that runs the GLib main loop):
// on the main thread the work runs at once; from any other thread it is posted to the main
// loop and its result awaited for at most 5 seconds. Work that runs after the wait gave up
// still runs, and its result is dropped. Any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "common/expected.h"

namespace kelvoro::view {

inline constexpr std::chrono::seconds kMainThreadWait{5};

// Whether the calling thread is the process's initial thread, which runs the main loop.
bool is_main_thread();

// Queues `job` on the default GLib main context; false when the context refused it. The job is
// destroyed on the main thread after it ran (or when the context drops it unrun).
bool post_to_main_loop(std::function<void()> job);

// `work` returns a value (not void); the result is that value or the failure text.
template <class F>
common::Expected<std::invoke_result_t<F>, std::string> run_on_main(F work) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "main-thread work returns a value");
    if (is_main_thread()) return work();

    auto answer = std::make_shared<std::promise<R>>();
    std::future<R> result = answer->get_future();
    const bool posted = post_to_main_loop([answer, work = std::move(work)]() mutable {
        try {
            answer->set_value(work());
        } catch (...) {
            try {
                answer->set_exception(std::current_exception());
            } catch (...) {
            }
        }
    });
    if (!posted) return common::unexpected(std::string("dispatch to the main thread failed: the main loop refused the work"));
    if (result.wait_for(kMainThreadWait) != std::future_status::ready)
        return common::unexpected(std::string("waiting for the main-thread work failed: timed out"));
    try {
        return result.get();
    } catch (...) {
        // The work was dropped unrun (its promise broke) or failed abruptly.
        return common::unexpected(std::string("waiting for the main-thread work failed: disconnected"));
    }
}

}  // namespace kelvoro::view
