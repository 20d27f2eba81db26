// Engine diagnostics: plain lines on standard error that begin with "strandel: ", the cached
// startup-trace switch, and the session loop's report with its summary, end reason and the
// observation it publishes. Any thread: lines are written with one write each; the switch is
// decided once per process; a LoopReport belongs to the session thread, its observation is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strandel {

// Reads an on/off environment value: unset or blank → false; after trimming and lower-casing,
// "0", "no", "off" and "false" → false; anything else → true.
bool env_flag_enabled_for(std::optional<std::string_view> value);

// The value of an environment variable, none when it is unset.
std::optional<std::string> env_value(const char* name);

// STRANDEL_TRACE_STARTUP, decided on first use and cached for the life of the process.
bool startup_trace_enabled();

// Writes one line to standard error: the text and a newline, in a single write.
void write_stderr_line(std::string_view line);

// Writes "strandel: " followed by the text.
void write_diagnostic(std::string_view text);

// "strandel: [startup {thread}] {event}", only while the startup trace is on.
void trace_startup(std::string_view event);

// The calling thread's identifier as trace lines show it.
std::string current_thread_label();

// What the session loop publishes for inspection; nothing reads it.
struct SharedLoopObservation {
    std::atomic<std::uint64_t> decoded{0};
    std::atomic<std::uint64_t> presented{0};
    std::atomic<std::uint64_t> direct_reclaims{0};
    std::atomic<std::uint64_t> shortage_drops{0};
    std::atomic<std::uint64_t> release_pending{0};
    std::atomic<std::uint64_t> release_fence_completed{0};
    std::atomic<bool> published{false};
};

enum class LoopEndReason : std::uint8_t { Stop = 0, Disconnected = 1, None = 2 };

// The text the loop-end trace gives for an end reason.
std::string_view end_reason_text(LoopEndReason reason);

// The session loop's counters, in the order of the summary.
struct LoopReport {
    std::uint64_t iterations = 0;
    std::uint64_t decoded = 0;
    std::uint64_t presented = 0;
    std::uint64_t status_delivered = 0;
    std::uint64_t status_dropped = 0;
    // These four are reset at every publication and nothing else changes them.
    std::uint64_t direct_reclaims = 0;
    std::uint64_t shortage_drops = 0;
    std::uint64_t release_pending = 0;
    std::uint64_t release_fence_completed = 0;
    LoopEndReason end_reason = LoopEndReason::None;

    std::string summary() const;

    // Resets the four always-zero counters, stores the counters into the observation, then
    // marks it published.
    void publish_to(SharedLoopObservation& observation);

    // "strandel: [startup {thread}] the session loop ended: {reason} -- {summary}", only while
    // the startup trace is on.
    void trace_loop_end() const;
};

}  // namespace strandel
