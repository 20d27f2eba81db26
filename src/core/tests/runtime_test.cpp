// The runtime starts its threads only for work: command tasks and blocking closures still run,
// side by side up to the blocking limit, and again after idle blocking threads have ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/elastic_pool.h"
#include "core/runtime.h"

using namespace kelvoro;
using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 20s;

asio::awaitable<void> square_on_blocking_thread(Runtime& rt, int value, std::promise<TaskResult<int>>& out) {
    auto job = [value] {
        if (value < 0) throw std::runtime_error("negative");
        return value * value;
    };
    out.set_value(co_await rt.blocking(std::move(job)));
}

template <class Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Every caller waits until `count` of them are inside at once, or gives up after the bound.
class Rendezvous {
public:
    explicit Rendezvous(int count) : missing_(count) {}
    bool arrive() {
        std::unique_lock lock(mutex_);
        if (--missing_ <= 0) all_here_.notify_all();
        return all_here_.wait_for(lock, kBound, [&] { return missing_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_here_;
    int missing_;
};

}  // namespace

TEST(Runtime, HoldsNoThreadUntilWorkArrivesAndThenRunsIt) {
    Runtime rt(2, 4, 50ms);
    EXPECT_EQ(rt.worker_threads(), 0u);
    EXPECT_EQ(rt.blocking_threads(), 0u);

    for (int value : {7, -1}) {
        std::promise<TaskResult<int>> promise;
        auto answer = promise.get_future();
        rt.spawn(square_on_blocking_thread(rt, value, promise));
        ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
        auto result = answer.get();
        if (value > 0) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, 49);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "task panicked: negative");
        }
    }
    EXPECT_EQ(rt.worker_threads(), 2u);
    EXPECT_LE(rt.blocking_threads(), 4u);
}

TEST(Runtime, BlockingWorkRunsSideBySideUpToTheLimitAndAfterIdleThreadsEnded) {
    Runtime rt(1, 6, 50ms);
    for (int round = 0; round < 2; ++round) {
        // Six closures that each wait for all six: they finish only on six threads at once.
        Rendezvous rendezvous(6);
        std::atomic<int> met{0};
        std::atomic<int> done{0};
        for (int i = 0; i < 6; ++i) {
            rt.run_detached([&] {
                if (rendezvous.arrive()) met.fetch_add(1);
                done.fetch_add(1);
            });
        }
        ASSERT_TRUE(eventually([&] { return done.load() == 6; }));
        EXPECT_EQ(met.load(), 6) << "round " << round;
        EXPECT_LE(rt.blocking_threads(), 6u);
        // With no work the threads end; the next round starts them again.
        ASSERT_TRUE(eventually([&] { return rt.blocking_threads() == 0; })) << rt.blocking_threads();
    }
}

TEST(ElasticPool, JoinRunsTheQueuedJobsAndDropsLaterOnes) {
    ElasticPool pool("test-pool", 1, 10s);
    std::atomic<int> ran{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    pool.post([released] { (void)released.wait_for(kBound); });
    for (int i = 0; i < 3; ++i) pool.post([&] { ran.fetch_add(1); });
    EXPECT_EQ(pool.threads(), 1u) << "one thread at most";
    release.set_value();
    pool.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(pool.threads(), 0u);
    pool.post([&] { ran.fetch_add(1); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 3);
}
