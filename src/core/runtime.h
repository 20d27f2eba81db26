// The asynchronous runtime of the command handlers: a small pool of workers that run command
// tasks (C++20 coroutines on Asio) and pools of blocking threads for work that waits (tool
// programs, child processes, file deletion, joins, the main thread), each a lane of its own:
// general blocking work, preview transcodes (a few at once; a further one waits its turn) and
// clean-ups (which never wait behind the others). No pool holds a thread before it is needed:
// the workers start with the first task, and blocking threads start as blocking work arrives
// and end after a while without any. Any thread may spawn tasks; a task awaits blocking work
// without holding a lock.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/expected.h"
#include "core/elastic_pool.h"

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
    // A blocking thread that has had no work for `blocking_idle_exit` ends.
    Runtime(unsigned workers = 2, unsigned blocking_threads = 32,
            std::chrono::milliseconds blocking_idle_exit = std::chrono::seconds(10));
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

    // Threads alive now: the workers (none before the first task) and the blocking threads.
    unsigned worker_threads() const;
    unsigned blocking_threads() const { return blocking_.threads(); }

private:
    // Starts the workers on the first call; false once the runtime has shut down.
    bool start_workers();
    ElasticPool& pool(Lane lane);

    const unsigned worker_count_;
    asio::io_context workers_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_workers_;
    mutable std::mutex workers_mutex_;
    std::vector<std::thread> worker_threads_;
    bool shut_down_ = false;
    ElasticPool blocking_;
    ElasticPool transcodes_;
    ElasticPool cleanups_;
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
    ElasticPool* pool = &this->pool(lane);
    auto work = std::make_shared<F>(std::move(f));
    auto initiation = [pool, work](auto handler) {
        // The pool takes copyable jobs; the handler can only move, so it travels shared.
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        pool->post([work, shared_handler] {
            Result result = run_catching(*work);
            auto home = asio::get_associated_executor(*shared_handler);
            asio::dispatch(home, [shared_handler, result = std::move(result)]() mutable {
                std::move(*shared_handler)(std::move(result));
            });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(initiation),
                                                                             asio::use_awaitable);
}

}  // namespace kelvoro
