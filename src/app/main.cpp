// The process entry.
#include "app/run.h"
#include "common/heap_release.h"
#include "platform/shell/shell.h"

int main(int argc, char** argv) {
    // Decoded frames are large and short-lived. Keep them in the heap rather than in fresh
    // mappings, and keep freed memory for the next frame: otherwise every frame faults its
    // buffers in anew, which makes 1080p playback several times slower on some runs. Threads
    // share two heaps, so that memory one thread frees serves the next allocation of another.
    common::keep_freed_memory_for_playback();
    shell::choose_page_painting();
    kelvoro::run(argc, argv);
}
