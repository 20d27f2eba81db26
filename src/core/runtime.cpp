/*
 * Runs command tasks on lazily started workers that share one io_context, and hands blocking work
 * to three separate pools. A spawn first makes sure the workers exist, then queues the coroutine.
 * Shutdown refuses new tasks, lets the workers drain, and closes the pools last.
 */
#include "core/runtime.h"

#include <pthread.h>

#include <system_error>

namespace kelvoro {

// The work guard keeps run() from returning while no task is queued, so idle workers stay alive
// until shutdown resets it.
Runtime::Runtime(unsigned workers, unsigned blocking_threads, std::chrono::milliseconds blocking_idle_exit)
    : worker_count_(workers > 0 ? workers : 1),
      keep_workers_(asio::make_work_guard(workers_)),
      blocking_("blocking-pool", blocking_threads, blocking_idle_exit),
      transcodes_("transcode-pool", kPreviewTranscodeSlots, blocking_idle_exit),
      cleanups_("cleanup-pool", kCleanupThreads, blocking_idle_exit) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::start_workers() {
    std::lock_guard lock(workers_mutex_);
    if (shut_down_) return false;
    // Counting from the threads already there makes this a no-op once all run; if 1 of 2 started
    // earlier, only the second is tried.
    for (unsigned i = static_cast<unsigned>(worker_threads_.size()); i < worker_count_; ++i) {
        try {
            worker_threads_.emplace_back([this] {
                pthread_setname_np(pthread_self(), "command-worker");
                workers_.run();
            });
        } catch (const std::system_error&) {
            break;  // the ones started serve; the next task tries again
        }
    }
    return true;
}

void Runtime::spawn(asio::awaitable<void> task) {
    if (!start_workers()) return;
    asio::co_spawn(workers_.get_executor(), std::move(task), [](std::exception_ptr) {
            // A command task reports its failures through its responder; nothing escapes here.
        });
}

// The catch-all is needed because an exception leaving a pool thread would end the process.
void Runtime::run_detached(std::function<void()> f) {
    blocking_.post([fn = std::move(f)] {
        try {
            fn();
        } catch (...) {
        }
    });
}

void Runtime::shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(workers_mutex_);
        shut_down_ = true;
        workers.swap(worker_threads_);
    }
    // The workers end once no task is left; tasks that await blocking work keep them running.
    keep_workers_.reset();
    // Joined outside the lock, since a task still running may spawn and need it. The pools must
    // outlast the workers: a closed pool drops posts, and a task awaiting a dropped job would
    // never resume.
    for (auto& worker : workers) worker.join();
    blocking_.join();
    transcodes_.join();
    cleanups_.join();
}

ElasticPool& Runtime::pool(Lane lane) {
    switch (lane) {
        case Lane::PreviewTranscode: return transcodes_;
        case Lane::Cleanup: return cleanups_;
        case Lane::Blocking: break;
    }
    return blocking_;
}

unsigned Runtime::worker_threads() const {
    std::lock_guard lock(workers_mutex_);
    return static_cast<unsigned>(worker_threads_.size());
}

// A thrown runtime_error("x") gives "task panicked: x", a thrown int just "task panicked", and a
// null pointer "task was cancelled".
std::string describe_task_failure(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("task panicked: ") + ex.what();
    } catch (...) {
        return "task panicked";
    }
    return "task was cancelled";
}

}  // namespace kelvoro
