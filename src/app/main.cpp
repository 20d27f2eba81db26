// The process entry.
#include "app/run.h"
#include "common/heap_release.h"
#include "platform/gl/egl_device.h"
#include "platform/shell/shell.h"

int main(int argc, char** argv) {
    // Decoded frames are large and short-lived. Keep them in the heap rather than in fresh
    // mappings, and keep freed memory for the next frame: otherwise every frame faults its
    // buffers in anew, which makes 1080p playback several times slower on some runs. Threads
    // share two heaps, so that memory one thread frees serves the next allocation of another.
    common::keep_freed_memory_for_playback();
    // The web view's GL (here and in its web process) draws only the page: a few threads of
    // the software renderer serve it, while the players' display is made now, before any
    // other thread runs, with the renderer's usual count (platform/gl/egl_device.cpp).
    kelvoro::gl::settle_renderer_threads();
    shell::choose_page_painting();
    kelvoro::run(argc, argv);
}
