// Atomic diagnostic counters: one set per session (shared by the session handle, its thread and
// its audio output) and the process-wide totals. Written by the engine, read by nothing but
// tests. Any thread, lock-free; decreasing a gauge stops at 0 instead of wrapping.
#pragma once

#include <atomic>
#include <cstdint>

namespace strandel {

struct ResourceCounters {
    std::atomic<std::uint64_t> decoded_frames{0};
    std::atomic<std::uint64_t> audio_underrun_samples{0};
    std::atomic<std::uint32_t> live_sessions{0};  // kept only in the process-wide set
    std::atomic<std::uint32_t> decoded_pending{0};
    std::atomic<std::uint32_t> audio_buffered_samples{0};
};

// The process-wide totals over all sessions.
ResourceCounters& process_counters();

// Moves a gauge by a signed difference: up by it, or down by it but never below 0.
void move_gauge(std::atomic<std::uint32_t>& gauge, std::int64_t difference);

// Subtracts 1 from a gauge unless it is already 0.
void decrement_gauge(std::atomic<std::uint32_t>& gauge);

// Counts one decoded frame in the process totals and, when given, in the session's counters.
void note_decoded_frame(ResourceCounters* session, ResourceCounters& process = process_counters());

// Swaps the session's decoded_pending to n and carries the difference to the process total.
void set_decoded_pending(ResourceCounters& session, std::uint32_t n, ResourceCounters& process = process_counters());

// Counts samples the audio render callback had to fill with silence, in both sets.
void note_underrun_samples(ResourceCounters& session, std::uint64_t samples,
                           ResourceCounters& process = process_counters());

// Carries a change of an audio ring's length (from `before` to `after`) to the session's and the
// process's audio_buffered_samples gauges.
void carry_audio_buffered(ResourceCounters& session, std::uint32_t before, std::uint32_t after,
                          ResourceCounters& process = process_counters());

}  // namespace strandel
