// How the process keeps freed heap memory. Decoded frames are large and short-lived, so while
// playing, freed memory stays in the heap for the next frame (a high trim threshold), in one of
// a few heaps shared by all threads; when a whole decoder with its frames is let go, that memory
// goes back to the system. Any thread.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace common {

// Free memory at the top of a heap is kept up to this size (set once at start-up).
inline constexpr int kPlaybackTrimThreshold = 256 * 1024 * 1024;

// Heaps the allocator may make for threads to allocate from side by side (set once at start-up).
// By default it makes one for each thread that finds the others busy, up to eight per core, and
// with the high trim threshold each keeps what is freed into it for its own threads only. A
// 1080p H.264 player's threads (opening, decoding, drawing, sound) then keep 10-13 MB of freed
// frames and pixels that two heaps let other threads reuse (HAP holds about the same either way,
// HAP Q about 5 MB more with two). Sharing costs about 1% more CPU, mostly in clearing reused
// memory for zero-filled allocations.
inline constexpr int kThreadHeaps = 2;

inline void keep_freed_memory_for_playback() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, kPlaybackTrimThreshold);
    mallopt(M_ARENA_MAX, kThreadHeaps);
#endif
}

// Runs `release` with the trim threshold at 0, so that the heap tops its frees leave (each
// thread's heap included, which only a free trims) go back to the system; then trims what is
// left in the heaps' free lists and restores the playback threshold.
template <class Release>
void release_to_system(Release&& release) {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, 0);
    release();
    mallopt(M_TRIM_THRESHOLD, kPlaybackTrimThreshold);
    malloc_trim(0);
#else
    release();
#endif
}

}  // namespace common
