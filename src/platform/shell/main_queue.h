// One first-in-first-out queue of work for the main thread: command replies, events and posted
// view work all leave through it, so their order is kept (a job's last progress event reaches
// the page before the job's answer). Push from any thread; runs on the GLib main context.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace shell {

class MainQueue {
public:
    MainQueue() = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void push(std::function<void()> work);

private:
    static int drain(void* self);

    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    bool scheduled_ = false;
};

}  // namespace shell
