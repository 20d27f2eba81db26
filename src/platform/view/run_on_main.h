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
// destroyed on the main thread after it ran (or when the context drops it unrun). While the main
// thread serves work itself (below), the job goes to it directly instead.
enum class Posted { Refused, ToMainLoop, ToServingThread };
Posted post_to_main_loop(std::function<void()> job);

// Whether the main thread is serving posted work itself (its loop does not turn meanwhile).
bool main_thread_serving();

// For a main thread that must wait for other threads while its loop does not turn (the exit):
// runs `wait` on a helper thread and meanwhile runs, on the calling thread, the work that other
// threads post through run_on_main, until `wait` returns. Off the main thread it just runs
// `wait`. Main thread only; not re-entrant.
void serve_main_thread_work_during(const std::function<void()>& wait);

// `work` returns a value (not void); the result is that value or the failure text.
template <class F>
common::Expected<std::invoke_result_t<F>, std::string> run_on_main(F work) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "main-thread work returns a value");
    if (is_main_thread()) return work();

    auto answer = std::make_shared<std::promise<R>>();
    std::future<R> result = answer->get_future();
    const Posted posted = post_to_main_loop([answer, work = std::move(work)]() mutable {
        try {
            answer->set_value(work());
        } catch (...) {
            try {
                answer->set_exception(std::current_exception());
            } catch (...) {
            }
        }
    });
    if (posted == Posted::Refused)
        return common::unexpected(std::string("dispatch to the main thread failed: the main loop refused the work"));
    // Work queued on the main loop just before the main thread began serving work itself will
    // not run while it serves: no use waiting for it then.
    const auto deadline = std::chrono::steady_clock::now() + kMainThreadWait;
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (posted == Posted::ToMainLoop && main_thread_serving())
            return common::unexpected(std::string("waiting for the main-thread work failed: the main loop has stopped"));
        if (std::chrono::steady_clock::now() >= deadline)
            return common::unexpected(std::string("waiting for the main-thread work failed: timed out"));
    }
    try {
        return result.get();
    } catch (...) {
        // The work was dropped unrun (its promise broke) or failed abruptly.
        return common::unexpected(std::string("waiting for the main-thread work failed: disconnected"));
    }
}

}  // namespace kelvoro::view
