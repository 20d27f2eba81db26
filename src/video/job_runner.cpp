/*
 * Runs one ffmpeg child from start to committed output and turns its key=value progress lines into
 * reports. The calling thread reads standard output while a second thread drains the error output,
 * so neither pipe can fill up and stall the tool. The job guard is the state shared with
 * cancelling threads: it holds the child and the cancelled flag, and the run asks it before
 * starting, while reading, after a failed exit and at the commit. The order matters: attach the
 * child, read both pipes to their end, wait for the exit, then commit.
 */
#include "video/job_runner.h"

#include <unistd.h>

#include <cmath>
#include <thread>
#include <utility>

#include "video/text_parse.h"

namespace kelvoro {

namespace {

constexpr double kRunningCeiling = 0.99;

// NaN and both infinities become 0 rather than the ceiling. 0.5 passes unchanged, while 1.02, from
// output running past the expected total, becomes 0.99, so 1.0 is left for the report after the
// commit.
double clamp_running(double p) {
    if (!std::isfinite(p) || p < 0) return 0;
    return p > kRunningCeiling ? kRunningCeiling : p;
}

// Reads the progress stream until it ends, fails, or the job is cancelled.
void follow_progress(int fd, ProgressTracker& tracker, const FfmpegJobGuard& guard, const ProgressCallback& progress) {
    LineReader reader(fd);
    std::string line;
    for (;;) {
        auto r = reader.next(line);
        if (r == LineReader::Result::End) return;
        // Unreadable progress ends the reports but is not a failure of the run; the exit status
        // still decides that.
        if (r == LineReader::Result::Error || !is_valid_utf8(line)) return;
        std::string_view text = trim_blanks(line);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        if (auto report = tracker.take(text.substr(0, eq), text.substr(eq + 1))) progress(*report);
        // Checked only after a key=value line, so a silent tool is not noticed here; a cancel also
        // kills the child, which ends the stream.
        if (guard.is_cancelled()) return;
    }
}

}  // namespace

std::vector<std::string> runner_args(std::vector<std::string> args) {
    // Errors only, without the banner: a failed run's error output begins with its reason.
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error"});
    // Standard output belongs to the progress stream that `follow_progress` reads, so the prepared
    // arguments must not send media there.
    for (const char* extra : {"-progress", "pipe:1", "-nostats"}) args.emplace_back(extra);
    return args;
}

std::string read_error_output(Fd fd) {
    const std::size_t limit = CollectLimits{}.error_tail_bytes;
    TailText text(limit);
    LineReader reader(fd.get(), limit);
    std::string line;
    // A line that ends in a lone carriage return is a status line (ffmpeg's running "frame=…"
    // report), which the next one writes over: only the latest is kept, in its place.
    std::string status;
    auto keep = [&text](std::string_view piece) { text.append(is_valid_utf8(piece) ? piece : utf8_lossy(piece)); };
    while (reader.next(line) == LineReader::Result::Line) {
        // The reader leaves the terminator on the line. "frame=1\r", "frame=2\r", "Failed\n" come
        // out as "frame=2\nFailed\n".
        if (line.ends_with('\r')) {
            status.assign(line, 0, line.size() - 1);
            status.push_back('\n');
            continue;
        }
        // The exchange empties `status`, so a held status line is written once, ahead of the
        // message that followed it.
        if (!status.empty()) keep(std::exchange(status, {}));
        keep(line);
    }
    if (!status.empty()) keep(status);
    return text.take();
}

nlohmann::ordered_json ConvertProgress::to_json() const { return {{"progress", progress}, {"speed", speed}}; }

ProgressCallback progress_sink(AppHandle& app) {
    // Holds `app` by reference, so the callback must not outlive it.
    return [&app](const ConvertProgress& p) { app.emit("ffmpeg-job-progress", p.to_json()); };
}

double parse_speed(std::string_view value) {
    value = trim_blanks(value);
    while (!value.empty() && value.back() == 'x') value.remove_suffix(1);
    auto v = parse_decimal_f64(value);
    if (!v || !std::isfinite(*v) || *v < 0) return 0;
    return *v;
}

std::optional<double> parse_out_time_secs(std::string_view key, std::string_view value) {
    // "2500000" gives 2.5 under either key.
    if (key == "out_time_us" || key == "out_time_ms") {
        auto v = parse_decimal_f64(value);
        if (!v) return std::nullopt;
        return *v / 1'000'000.0;
    }
    if (key != "out_time") return std::nullopt;
    double parts[3];
    for (double& part : parts) {
        auto colon = value.find(':');
        // Only the last part may lack a colon after it. "00:01:30.5" yields 0, 1 and 30.5, hence
        // 90.5 seconds; "01:30" is refused.
        if (colon == std::string_view::npos && &part != &parts[2]) return std::nullopt;
        auto v = parse_decimal_f64(value.substr(0, colon));
        if (!v) return std::nullopt;
        part = *v;
        value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

// Values are remembered until a "progress" line, which ffmpeg writes last in each block, so a
// report combines the figures of one block.
std::optional<ConvertProgress> ProgressTracker::take(std::string_view key, std::string_view value) {
    if (key == "speed") {
        speed_ = parse_speed(value);
    } else if (key == "progress") {
        return ConvertProgress{fraction(), speed_};
    } else if (kind_ == JobKind::Conversion) {
        // An unreadable time keeps the previous one; a negative or NaN time counts as 0.
        if (auto secs = parse_out_time_secs(key, value)) out_time_ = std::isnan(*secs) || *secs < 0 ? 0 : *secs;
    } else if (key == "frame") {
        if (auto count = parse_decimal_u64(value)) frames_ = *count;
    }
    return std::nullopt;
}

double ProgressTracker::fraction() const {
    // Written as a negation so that a NaN total gives 0 too, like a zero or negative one.
    if (!(total_ > 0)) return 0;
    const double done = kind_ == JobKind::Conversion ? out_time_ : static_cast<double>(frames_);
    return clamp_running(done / total_);
}

AppStatus run_ffmpeg_job(FfmpegRun run, FfmpegJobGuard guard, double duration_secs, const ProgressCallback& progress) {
    JobVariant variant;
    variant.total = duration_secs;
    return run_ffmpeg_variant(std::move(run), std::move(guard), variant, progress);
}

AppStatus run_ffmpeg_variant(FfmpegRun run, FfmpegJobGuard guard, const JobVariant& variant,
                             const ProgressCallback& progress) {
    FfmpegJobGuard job = std::move(guard);  // released as this function returns, on every path
    if (job.is_cancelled()) return fail(ErrorCode::ConversionCancelled);

    ChildSpec spec;
    spec.program = std::move(run.program);
    spec.args = runner_args(std::move(run.args));
    spec.working_dir = std::move(run.working_dir);
    // With no input to read, ffmpeg cannot take keystrokes or wait for an answer.
    spec.in = Stdio::Null;
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) {
        // The checks still run when the tool could not start, because their error takes precedence
        // over the spawn failure.
        if (variant.checks_beside)
            if (auto checked = variant.checks_beside(); !checked) return fail(checked.error());
        return fail(AppError::internal("could not spawn ffmpeg: " + spawned.error()));
    }
    ChildProcess child = std::move(*spawned);
    // Both pipes are taken while the child is still local; once attached, a cancel on another
    // thread may take it away.
    Fd out = child.take_stdout();
    if (!out.valid()) {
        kill_child(std::move(child));
        return fail(AppError::internal("could not capture ffmpeg progress output"));
    }
    Fd err = child.take_stderr();
    if (!err.valid()) {
        kill_child(std::move(child));
        return fail(AppError::internal("could not capture ffmpeg stderr"));
    }
    // A cancel that came after the first check hands the child back, and it has to be killed here
    // because the guard does not hold it.
    if (auto refused = job.attach_child(std::move(child))) {
        kill_child(std::move(refused));
        return fail(ErrorCode::ConversionCancelled);
    }

    std::string error_text;
    std::thread error_reader([&error_text, fd = std::move(err)]() mutable {
        // An exception leaving a thread function would terminate the process, so a failed read
        // only costs the error text.
        try {
            error_text = read_error_output(std::move(fd));
        } catch (...) {
            error_text.clear();
        }
    });
    // Should anything below fail abruptly, the child is killed first so the reader can end.
    struct ReaderJoin {
        std::thread& reader;
        FfmpegJobGuard& job;
        // Declared after the thread, the text and the guard, so it runs before they are destroyed;
        // destroying a thread that is still joinable would terminate the process. On the normal
        // path the join below has already happened and this does nothing.
        ~ReaderJoin() {
            if (!reader.joinable()) return;
            kill_child(job.take_child());
            reader.join();
        }
    } reader_join{error_reader, job};

    double total = variant.total;
    if (variant.checks_beside) {
        auto checked = variant.checks_beside();
        if (!checked) return fail(checked.error());  // the reader's join stops the tool first
        total = *checked;
    }
    ProgressTracker tracker(variant.kind, total);
    follow_progress(out.get(), tracker, job, progress);
    // Closed before waiting: a tool that still writes progress then fails on the closed pipe
    // instead of blocking on a full one.
    out.reset();
    // Only after this join may `error_text` be read on this thread.
    error_reader.join();

    // From here a cancel finds no child to kill and can only set the flag, which the failure
    // branch and `commit` look at.
    auto taken = job.take_child();
    if (!taken) return fail(ErrorCode::ConversionCancelled);
    auto status = taken->wait();
    if (!status) return fail(AppError::internal("waiting for ffmpeg to exit failed: " + status.error()));
    if (!status->success()) {
        if (job.is_cancelled()) return fail(ErrorCode::ConversionCancelled);
        return fail(AppError(variant.failure).with_detail(std::move(error_text)));
    }
    // An error here leaves the output uncommitted, so the guard deletes it on return.
    if (variant.before_commit) {
        auto prepared = variant.before_commit();
        if (!prepared) return prepared;
    }
    auto committed = job.commit();
    if (!committed) return committed;
    progress(ConvertProgress{1.0, tracker.speed()});
    return common::Unit{};
}

}  // namespace kelvoro
