// The process entry.
#include <malloc.h>

#include "app/run.h"

int main(int argc, char** argv) {
    // Decoded frames are large and short-lived. Keep them in the heap rather than in fresh
    // mappings, and keep freed memory for the next frame: otherwise every frame faults its
    // buffers in anew, which makes 1080p playback several times slower on some runs.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    kelvoro::run(argc, argv);
}
