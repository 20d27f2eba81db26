// Runs one ffmpeg conversion or image-sequence export to its end: the child writes a progress
// stream on its standard output, which becomes progress reports; its error output is
// collected on a thread of its own; a cancel stops the reading; the output is moved into
// place through the job guard and a final 1.0 report follows. Also the progress parsers and
// `progress_sink`, the callback that sends reports to the page as "ffmpeg-job-progress".
// `run_ffmpeg_job` blocks and runs on a blocking-pool worker; the parsers are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/command.h"
#include "video/job_slot.h"

namespace kelvoro {

struct ConvertProgress {
    double progress = 0;  // at most 0.99 while the tool runs; 1.0 once the output is in place
    double speed = 0;     // a multiple of real time; 0 when unknown
    // {"progress", "speed"}
    nlohmann::ordered_json to_json() const;
    bool operator==(const ConvertProgress&) const = default;
};

using ProgressCallback = std::function<void(const ConvertProgress&)>;

// The callback that sends each report to every web view as "ffmpeg-job-progress".
ProgressCallback progress_sink(AppHandle& app);

// "  1.5x" → 1.5; unreadable, negative, infinite or not a number → 0.
double parse_speed(std::string_view value);

// Seconds from "out_time_us"/"out_time_ms" (both microseconds) or "out_time" (h:m:s).
std::optional<double> parse_out_time_secs(std::string_view key, std::string_view value);

enum class JobKind { Conversion, SequenceExport };

// Turns one run's key=value progress lines into reports: output time over the duration for
// a conversion, frames over the expected total for an export.
class ProgressTracker {
public:
    ProgressTracker(JobKind kind, double total) : kind_(kind), total_(total) {}
    // The report to send for a "progress" line; none for every other key.
    std::optional<ConvertProgress> take(std::string_view key, std::string_view value);
    double speed() const { return speed_; }

private:
    double fraction() const;

    JobKind kind_;
    double total_;
    double speed_ = 0;
    double out_time_ = 0;
    std::uint64_t frames_ = 0;
};

// The error-output reader of a tool run: every line of `fd` up to the end or a read error,
// invalid UTF-8 replaced by U+FFFD, keeping the last 64 KiB; closes `fd`. A line ends at a line
// feed or a carriage return; of the status lines that a carriage return ends (a progress report
// written over and over) only the latest stays, so the text is the tool's messages and not its
// progress. Blocks; run it on a thread of its own.
std::string read_error_output(Fd fd);

// A prepared run's arguments as the runner starts ffmpeg with them: "-hide_banner", "-loglevel",
// "error" before them (the error output is the reason of a failure and nothing else), the
// progress arguments "-progress", "pipe:1", "-nostats" after them.
std::vector<std::string> runner_args(std::vector<std::string> args);

// A prepared ffmpeg run; the runner adds its own arguments (`runner_args`).
struct FfmpegRun {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
};

// What distinguishes the two kinds of run.
struct JobVariant {
    JobKind kind = JobKind::Conversion;
    double total = 0;  // the probed duration (conversion) or the expected frame count (export)
    ErrorCode failure = ErrorCode::ConvertFailed;
    // Runs after a successful exit, before the commit (the export renames its frames here).
    std::function<AppStatus()> before_commit;
    // When set, runs once the tool has started, before its progress is followed: checks that
    // answer `total`. Their error stops the tool and is the run's answer.
    std::function<AppResult<double>()> checks_beside;
};

// Runs a conversion to its end; takes the guard and releases it before returning.
AppStatus run_ffmpeg_job(FfmpegRun run, FfmpegJobGuard guard, double duration_secs, const ProgressCallback& progress);

// The general run that conversions and exports share.
AppStatus run_ffmpeg_variant(FfmpegRun run, FfmpegJobGuard guard, const JobVariant& variant,
                             const ProgressCallback& progress);

}  // namespace kelvoro
