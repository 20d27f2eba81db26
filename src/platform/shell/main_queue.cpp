/*
 * Collects work under a lock and runs it in batches from a GLib idle source, with at most one
 * drain scheduled at a time.
 */
#include "platform/shell/main_queue.h"

#include <glib.h>

namespace shell {

void MainQueue::push(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    if (!scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain), this, nullptr);
    }
}

int MainQueue::drain(void* self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue->mutex_);
        batch.swap(queue->work_);
        // Cleared together with the swap, so work pushed while the batch runs schedules a new
        // drain.
        queue->scheduled_ = false;
    }
    for (auto& work : batch) {
        // An exception must not pass through GLib's C frames or stop the work behind it.
        try {
            work();
        } catch (...) {
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace shell
