// The asynchronous runtime of the command handlers: a small pool of workers that run command
// tasks (C++20 coroutines on Asio) and pools of blocking threads for work that waits (tool
// programs, child processes, file deletion, joins, the main thread), each a lane of its own:
// general blocking work, preview transcodes (a few at once; a further one waits its turn) and
// clean-ups (which never wait behind the others). Any thread may spawn tasks; a task awaits
// blocking work without holding a lock.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "common/expected.h"

namespace kelvoro {

// Result of a blocking closure: its value, or the runtime's description of why it did not
// complete normally (it threw).
// A closure returning void yields common::Unit.
template <class T>
using TaskResult = common::Expected<std::conditional_t<std::is_void_v<T>, common::Unit, T>, std::string>;

// Where a blocking closure runs.
enum class Lane {
    Blocking,          // general blocking work
    PreviewTranscode,  // preview transcodes: long ffmpeg runs, at most `kPreviewTranscodeSlots` at once
    Cleanup,           // stopping a tab's work: kills, reaps and deletes, never queued behind the others
};

// Two transcodes at once: each ffmpeg run already spreads its encoder over every core, so more
// would only share the same processor time; two let a short clip run beside a full-length one.
inline constexpr unsigned kPreviewTranscodeSlots = 2;
inline constexpr unsigned kCleanupThreads = 2;

class Runtime {
public:
    Runtime(unsigned workers = 4, unsigned blocking_threads = 32);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a task on the workers; nothing keeps or cancels it. Pass the coroutine object of
    // a function (not of a capturing lambda, whose captures the coroutine would outlive).
    void spawn(asio::awaitable<void> task);

    // Runs `f` on a thread of `lane` and resumes the awaiting task on its own worker.
    // g++ 12 mis-copies non-trivial temporaries inside a co_await expression: bind the closure
    // to a named local first (`auto job = [..]{..}; co_await rt.blocking(std::move(job));`).
    template <class F>
    asio::awaitable<TaskResult<std::invoke_result_t<F>>> blocking(F f, Lane lane = Lane::Blocking);

    // Runs `f` on a blocking thread without awaiting it.
    void run_detached(std::function<void()> f);

    // Waits for every task and thread to finish; later spawns are dropped.
    void shutdown();

    asio::thread_pool& workers() { return workers_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

private:
    asio::thread_pool& pool(Lane lane);

    asio::thread_pool workers_;
    asio::thread_pool blocking_;
    asio::thread_pool transcodes_{kPreviewTranscodeSlots};
    asio::thread_pool cleanups_{kCleanupThreads};
};

std::string describe_task_failure(std::exception_ptr e);

template <class F>
TaskResult<std::invoke_result_t<F>> run_catching(F& f) {
    using R = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return TaskResult<R>(common::Unit{});
        } else {
            return TaskResult<R>(f());
        }
    } catch (...) {
        return common::unexpected(describe_task_failure(std::current_exception()));
    }
}

// Hand-written initiation rather than a coroutine: g++ 12 mis-copies closures that are
// by-value parameters of a coroutine, so the closure travels behind a shared pointer.
template <class F>
asio::awaitable<TaskResult<std::invoke_result_t<F>>> Runtime::blocking(F f, Lane lane) {
    using Result = TaskResult<std::invoke_result_t<F>>;
    auto pool = this->pool(lane).get_executor();
    auto work = std::make_shared<F>(std::move(f));
    auto initiation = [pool, work](auto handler) {
        asio::post(pool, [work, handler = std::move(handler)]() mutable {
            Result result = run_catching(*work);
            auto home = asio::get_associated_executor(handler);
            asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(initiation),
                                                                             asio::use_awaitable);
}

}  // namespace kelvoro
