/*
 * Builds diagnostic text and writes it to standard error, behind a process-wide switch for the
 * trace lines. A trace event passes from trace_startup through write_diagnostic, which adds the
 * prefix, to write_stderr_line, which does the output. LoopReport holds plain counters without
 * locking; publish_to copies some of them into atomics that another thread can read.
 */
#include "diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace strandel {

// For example, " Off " is trimmed and lowered to "off" and gives false, while "2" or "disabled"
// gives true.
bool env_flag_enabled_for(std::optional<std::string_view> value) {
    if (!value) return false;
    std::string_view text = *value;
    // The cast matters: std::isspace is undefined for negative values other than EOF, which a
    // signed char yields for non-ASCII bytes.
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return false;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower != "0" && lower != "no" && lower != "off" && lower != "false";
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool startup_trace_enabled() {
    // The static's initialiser runs once even when several threads arrive together; later changes
    // to the environment have no effect.
    static const bool enabled = [] {
        const auto value = env_value("STRANDEL_TRACE_STARTUP");
        return env_flag_enabled_for(value ? std::optional<std::string_view>(*value) : std::nullopt);
    }();
    return enabled;
}

void write_stderr_line(std::string_view line) {
    std::string text(line);
    // The newline joins the text before writing, so another thread's output cannot land between
    // them when the whole line goes out in one call.
    text.push_back('\n');
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        // A signal arrived before any byte was written, so the same bytes are tried again.
        if (written < 0 && errno == EINTR) continue;
        // Any other failure drops the rest of the line silently; stopping on zero also prevents an
        // endless loop.
        if (written <= 0) return;
        // After a short write, say 20 of 50 bytes, the loop goes on with the remaining 30.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void write_diagnostic(std::string_view text) {
    write_stderr_line("strandel: " + std::string(text));
}

std::string current_thread_label() {
    return "thread " + std::to_string(::gettid());
}

void trace_startup(std::string_view event) {
    if (!startup_trace_enabled()) return;
    write_diagnostic("[startup " + current_thread_label() + "] " + std::string(event));
}

std::string_view end_reason_text(LoopEndReason reason) {
    switch (reason) {
        case LoopEndReason::Stop:
            return "a Stop command arrived";
        case LoopEndReason::Disconnected:
            return "the command channel disconnected, so every Sender was dropped without a Stop being sent "
                   "-- the backend was released without going through its Drop";
        case LoopEndReason::None:
            break;
    }
    // Reached for None and for any value outside the enumerators.
    return "no reason was recorded, so the loop did not break on its own; something unwound through it, "
           "and that panic's own message is above this line";
}

std::string LoopReport::summary() const {
    return "iterations=" + std::to_string(iterations) + " decoded=" + std::to_string(decoded) +
           " presented=" + std::to_string(presented) + " status_delivered=" + std::to_string(status_delivered) +
           " status_dropped=" + std::to_string(status_dropped) + " direct_reclaims=" + std::to_string(direct_reclaims) +
           " shortage_drops=" + std::to_string(shortage_drops) + " release_pending=" + std::to_string(release_pending) +
           " release_fence_completed=" + std::to_string(release_fence_completed);
}

void LoopReport::publish_to(SharedLoopObservation& observation) {
    // Clearing comes before the stores, so both the observation and a later summary() show zeros.
    direct_reclaims = shortage_drops = release_pending = release_fence_completed = 0;
    observation.decoded.store(decoded);
    observation.presented.store(presented);
    observation.direct_reclaims.store(direct_reclaims);
    observation.shortage_drops.store(shortage_drops);
    observation.release_pending.store(release_pending);
    observation.release_fence_completed.store(release_fence_completed);
    // Stored last, so a reader that loads true here also sees the counters stored above.
    observation.published.store(true, std::memory_order_seq_cst);
}

void LoopReport::trace_loop_end() const {
    // Tested here as well as in trace_startup, to avoid building the summary while tracing is off.
    if (!startup_trace_enabled()) return;
    trace_startup("the session loop ended: " + std::string(end_reason_text(end_reason)) + " -- " + summary());
}

}  // namespace strandel
