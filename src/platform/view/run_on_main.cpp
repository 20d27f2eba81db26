#include "platform/view/run_on_main.h"

#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvoro::view {
namespace {

gboolean run_job(gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The work handed straight to a main thread that serves it while it waits.
struct DirectHandOff {
    std::mutex mutex;
    std::condition_variable changed;
    bool serving = false;
    bool wait_over = false;
    std::deque<std::function<void()>> jobs;
};

DirectHandOff& hand_off() {
    static DirectHandOff state;
    return state;
}

void run_caught(std::function<void()>& job) {
    try {
        job();
    } catch (...) {
    }
}

}  // namespace

bool is_main_thread() { return gettid() == getpid(); }

Posted post_to_main_loop(std::function<void()> job) {
    {
        auto& direct = hand_off();
        std::lock_guard lock(direct.mutex);
        if (direct.serving) {
            direct.jobs.push_back(std::move(job));
            direct.changed.notify_all();
            return Posted::ToServingThread;
        }
    }
    auto* heap = new std::function<void()>(std::move(job));
    // An idle source always queues, even when this thread could own the context right now.
    return g_idle_add_full(G_PRIORITY_DEFAULT, run_job, heap, delete_job) != 0 ? Posted::ToMainLoop : Posted::Refused;
}

bool main_thread_serving() {
    auto& direct = hand_off();
    std::lock_guard lock(direct.mutex);
    return direct.serving;
}

void serve_main_thread_work_during(const std::function<void()>& wait) {
    if (!is_main_thread()) {
        wait();
        return;
    }
    auto& direct = hand_off();
    {
        std::lock_guard lock(direct.mutex);
        direct.serving = true;
        direct.wait_over = false;
    }
    std::thread waiter;
    try {
        waiter = std::thread([&wait, &direct] {
            wait();
            std::lock_guard lock(direct.mutex);
            direct.wait_over = true;
            direct.changed.notify_all();
        });
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(direct.mutex);
            direct.serving = false;
        }
        wait();
        return;
    }
    std::unique_lock lock(direct.mutex);
    for (;;) {
        direct.changed.wait(lock, [&] { return direct.wait_over || !direct.jobs.empty(); });
        if (direct.jobs.empty()) break;  // the wait is over and nothing is left to run
        std::function<void()> job = std::move(direct.jobs.front());
        direct.jobs.pop_front();
        lock.unlock();
        run_caught(job);
        job = nullptr;  // released here, on the main thread, like a job the main loop ran
        lock.lock();
    }
    direct.serving = false;
    lock.unlock();
    waiter.join();
}

}  // namespace kelvoro::view
