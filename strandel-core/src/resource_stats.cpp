/*
 * Keeps the counters of a session and the process totals in step. A gauge in the totals moves by
 * the same difference as the session's, so that several sessions add up. The two sets are updated
 * one after the other, so a reader may briefly see them disagree.
 */
#include "resource_stats.h"

#include <limits>

namespace strandel {

ResourceCounters& process_counters() {
    static ResourceCounters process;
    return process;
}

void move_gauge(std::atomic<std::uint32_t>& gauge, std::int64_t difference) {
    std::uint32_t current = gauge.load();
    for (;;) {
        const std::int64_t wanted = static_cast<std::int64_t>(current) + difference;
        const std::int64_t max = std::numeric_limits<std::uint32_t>::max();
        const auto next = static_cast<std::uint32_t>(wanted < 0 ? 0 : (wanted > max ? max : wanted));
        // A failed exchange loads the fresh value into current, so the limits are applied again to
        // it: 2 moved by -5 stores 0.
        if (gauge.compare_exchange_weak(current, next)) return;
    }
}

void decrement_gauge(std::atomic<std::uint32_t>& gauge) {
    move_gauge(gauge, -1);
}

void note_decoded_frame(ResourceCounters* session, ResourceCounters& process) {
    process.decoded_frames.fetch_add(1);
    if (session) session->decoded_frames.fetch_add(1);
}

void set_decoded_pending(ResourceCounters& session, std::uint32_t n, ResourceCounters& process) {
    // The exchange hands back the old value in one step, so concurrent calls each carry their own
    // difference: going from 5 to 2 moves the total by -3.
    const std::uint32_t before = session.decoded_pending.exchange(n);
    move_gauge(process.decoded_pending, static_cast<std::int64_t>(n) - static_cast<std::int64_t>(before));
}

void note_underrun_samples(ResourceCounters& session, std::uint64_t samples, ResourceCounters& process) {
    session.audio_underrun_samples.fetch_add(samples);
    process.audio_underrun_samples.fetch_add(samples);
}

void carry_audio_buffered(ResourceCounters& session, std::uint32_t before, std::uint32_t after,
                          ResourceCounters& process) {
    const std::int64_t difference = static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
    move_gauge(session.audio_buffered_samples, difference);
    move_gauge(process.audio_buffered_samples, difference);
}

}  // namespace strandel
