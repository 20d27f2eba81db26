#include "core/runtime.h"

#include <asio/post.hpp>

namespace kelvoro {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(workers), blocking_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(workers_.get_executor(), std::move(task), [](std::exception_ptr) {
            // A command task reports its failures through its responder; nothing escapes here.
        });
}

void Runtime::run_detached(std::function<void()> f) {
    asio::post(blocking_.get_executor(), [fn = std::move(f)] {
        try {
            fn();
        } catch (...) {
        }
    });
}

void Runtime::shutdown() {
    workers_.join();
    blocking_.join();
    transcodes_.join();
    cleanups_.join();
}

asio::thread_pool& Runtime::pool(Lane lane) {
    switch (lane) {
        case Lane::PreviewTranscode: return transcodes_;
        case Lane::Cleanup: return cleanups_;
        case Lane::Blocking: break;
    }
    return blocking_;
}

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
