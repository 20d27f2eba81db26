// A pool of threads that exist only while there is work: a thread starts when a job is posted
// and no idle thread can take it (up to a limit), and ends after it has waited idle for a
// while. The blocking work of the command handlers runs here, so an idle application holds no
// thread for it. Any thread may post; jobs must not throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvoro {

class ElasticPool {
public:
    // `name` names the threads (at most 15 characters are kept).
    ElasticPool(std::string name, unsigned max_threads, std::chrono::milliseconds idle_exit);
    ~ElasticPool() { join(); }
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    // Queues `job`; it runs on a pool thread in posting order as threads become free. Dropped
    // after join().
    void post(std::function<void()> job);

    // Runs every queued job, then ends every thread and waits for them; later posts are dropped.
    void join();

    // Threads alive now (for tests and diagnostics).
    unsigned threads() const;

private:
    void serve();
    // Under the lock: the threads that have ended, for joining outside the lock.
    std::vector<std::thread> take_ended();
    static void join_all(std::vector<std::thread>& threads);

    const std::string name_;
    const unsigned max_threads_;
    const std::chrono::milliseconds idle_exit_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable thread_ended_;
    std::deque<std::function<void()>> jobs_;
    std::unordered_map<std::thread::id, std::thread> live_;
    std::vector<std::thread::id> ended_;
    unsigned idle_ = 0;
    bool closing_ = false;
};

}  // namespace kelvoro
