#include "platform/view/run_on_main.h"

#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace

bool is_main_thread() { return gettid() == getpid(); }

bool post_to_main_loop(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    // An idle source always queues, even when this thread could own the context right now.
    return g_idle_add_full(G_PRIORITY_DEFAULT, run_job, heap, delete_job) != 0;
}

}  // namespace kelvoro::view
