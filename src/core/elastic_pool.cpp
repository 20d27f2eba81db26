/*
 * Queues jobs under one mutex and starts, reuses and retires the threads that run them. A post
 * wakes an idle thread or starts one in serve, which takes jobs from the front until it idles too
 * long or the pool closes. A thread cannot join itself, so it leaves its id in ended_ for a later
 * post or join to collect.
 */
#include "core/elastic_pool.h"

#include <pthread.h>

#include <system_error>

namespace kelvoro {

// Linux refuses a thread name over 15 characters, so a longer one is cut; a limit of 0 becomes 1.
ElasticPool::ElasticPool(std::string name, unsigned max_threads, std::chrono::milliseconds idle_exit)
    : name_(std::move(name).substr(0, 15)), max_threads_(max_threads > 0 ? max_threads : 1), idle_exit_(idle_exit) {}

void ElasticPool::post(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        jobs_.push_back(std::move(job));
        ended = take_ended();
        // The new job is already counted: with 1 idle thread and 2 queued jobs, the idle one is
        // spoken for and another starts if the limit allows.
        if (idle_ >= jobs_.size() || live_.size() >= max_threads_) {
            work_ready_.notify_one();
        } else {
            try {
                // The new thread blocks on the mutex until post releases it, so its entry is in
                // live_ before it can report its end.
                std::thread thread([this] { serve(); });
                live_.emplace(thread.get_id(), std::move(thread));
            } catch (const std::system_error&) {
                // No thread now: the job waits for a thread that frees up or for the next post.
                work_ready_.notify_one();
            }
        }
    }
    join_all(ended);
}

void ElasticPool::serve() {
    pthread_setname_np(pthread_self(), name_.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // its captures go before the lock is taken again
            lock.lock();
            continue;
        }
        if (closing_) break;
        ++idle_;
        const bool woken = work_ready_.wait_for(lock, idle_exit_, [&] { return !jobs_.empty() || closing_; });
        --idle_;
        // False means the time ran out with no job queued, checked under the lock.
        if (!woken) break;
    }
    ended_.push_back(std::this_thread::get_id());
    thread_ended_.notify_all();
}

std::vector<std::thread> ElasticPool::take_ended() {
    std::vector<std::thread> ended;
    for (const auto id : ended_) {
        auto it = live_.find(id);
        if (it == live_.end()) continue;
        ended.push_back(std::move(it->second));
        live_.erase(it);
    }
    ended_.clear();
    return ended;
}

void ElasticPool::join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

void ElasticPool::join() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        work_ready_.notify_all();
        thread_ended_.wait(lock, [&] { return ended_.size() >= live_.size(); });
        ended = take_ended();
        jobs_.clear();  // none can run: no thread is left
    }
    join_all(ended);
}

unsigned ElasticPool::threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(live_.size() - ended_.size());
}

}  // namespace kelvoro
