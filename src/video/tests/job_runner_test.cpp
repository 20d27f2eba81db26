/*
 * Drives an ffmpeg job from reservation to commit and checks the parsers that feed it. Key and
 * value lines from the tool pass through the tracker to a progress callback, while its error
 * output is reduced to a bounded tail for the failure detail. Most job tests run a shell script in
 * place of ffmpeg and write to the partial path of a reserved guard, which becomes the destination
 * only on success. The guard moves into the run, so its partial path has to be read first. After
 * each job test the fixture checks for leftover processes, hidden files and a job slot still held.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/testing/fake_app.h"
#include "support/fixtures.h"
#include "video/job_runner.h"
#include "video/text_parse.h"
#include "video/tool_location.h"

using namespace kelvoro;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(ProgressParsers, Speed) {
    // Blanks around the value are fine, but the number must touch a lower-case x: "1 x" and "1.5X"
    // give 0. What follows the x is ignored, so "2xx" is 2. Negative and non-finite values also
    // become 0, and "3e1x" reads as 30.
    const std::pair<const char*, double> cases[] = {
        {"   1.5x", 1.5}, {"N/A", 0}, {"2xx", 2}, {"1.5X", 0}, {"0x", 0}, {" 158x ", 158},
        {"-1x", 0},      {"inf", 0}, {"nan", 0}, {"", 0},      {"1 x", 0}, {"3e1x", 30},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_speed(value), expected) << value;
}

TEST(ProgressParsers, OutputTime) {
    // Despite its name, out_time_ms counts microseconds just as out_time_us does, so 62500000 is
    // 62.5 s under both keys. The clock form needs three parts and ignores a fourth. A leading
    // blank is refused here, although parse_speed accepts one.
    const std::tuple<const char*, const char*, std::optional<double>> cases[] = {
        {"out_time", "00:01:02.5", 62.5},      {"out_time_ms", "62500000", 62.5},
        {"out_time_us", "62500000", 62.5},     {"out_time", "N/A", std::nullopt},
        {"out_time", "01:02", std::nullopt},   {"out_time", "01:00:00:99", 3600.0},
        {"out_time_us", " 5", std::nullopt},   {"out_time_us", "N/A", std::nullopt},
        {"frame", "5", std::nullopt},
    };
    for (const auto& [key, value, expected] : cases) EXPECT_EQ(parse_out_time_secs(key, value), expected) << key << value;
}

TEST(ProgressParsers, TrackerReportsOnProgressLinesOnly) {
    using Line = std::pair<const char*, const char*>;
    struct Case {
        const char* what;
        JobKind kind;
        double total;
        std::vector<Line> lines;
        std::vector<ConvertProgress> expected;
    };
    // In the conversion, 2.5 s of 10 gives 0.25, "N/A" keeps that value, a negative time gives 0,
    // and 30 s is held at 0.99. The export counts frames: 2 of 8 gives 0.25, "-1" and "x" change
    // nothing, and 8 of 8 is again held at 0.99. A total of 0 gives 0 instead of a division by
    // zero.
    const Case cases[] = {
        {"conversion", JobKind::Conversion, 10,
         {{"out_time_us", "2500000"}, {"speed", " 2x"}, {"frame", "99"}, {"progress", "continue"},
          {"out_time", "N/A"}, {"progress", "continue"}, {"out_time_ms", "-5"}, {"progress", "continue"},
          {"out_time", "00:00:30"}, {"progress", "end"}},
         {{0.25, 2}, {0.25, 2}, {0, 2}, {0.99, 2}}},
        {"conversion of an unknown duration", JobKind::Conversion, 0,
         {{"out_time_us", "2500000"}, {"progress", "continue"}}, {{0, 0}}},
        {"export", JobKind::SequenceExport, 8,
         {{"frame", "2"}, {"out_time_us", "9999999"}, {"progress", "continue"}, {"frame", "-1"}, {"frame", "x"},
          {"progress", "continue"}, {"frame", "+8"}, {"speed", "0x"}, {"progress", "end"}},
         {{0.25, 0}, {0.25, 0}, {0.99, 0}}},
        {"export with no frame total", JobKind::SequenceExport, 0, {{"frame", "5"}, {"progress", "end"}}, {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressTracker tracker(c.kind, c.total);
        std::vector<ConvertProgress> got;
        for (const auto& [k, v] : c.lines)
            if (auto p = tracker.take(k, v)) got.push_back(*p);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ProgressSink, EmitsTheProgressEvent) {
    kelvoro::testing::FakeApp app;
    progress_sink(app)(ConvertProgress{0.5, 1.5});
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "ffmpeg-job-progress");
    EXPECT_EQ(events[0].second, json::parse(R"({"progress":0.5,"speed":1.5})"));
    EXPECT_EQ(events[0].second.dump(), R"({"progress":0.5,"speed":1.5})");
}

namespace {

// A stand-in ffmpeg: a shell script that finds its output path (the argument before
// "-progress") in $out and then runs `body`.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
    const fs::path script = dir / "ffmpeg";
    // The loop keeps the previous argument in `prev`, so on reaching -progress it holds the output
    // path. For "-i in.mov /m/part -progress", $out becomes /m/part. The runner adds -progress
    // itself; the tests do not pass it.
    std::ofstream(script) << "#!/bin/sh\nout=''; prev=''\n"
                             "for a in \"$@\"; do [ \"$a\" = -progress ] && out=\"$prev\"; prev=\"$a\"; done\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Records each report with whether the destination existed when it was sent.
struct Recorder {
    explicit Recorder(fs::path watched) : destination(std::move(watched)) {}

    fs::path destination;
    // Guards `reports`, since the callback may run on another thread than the one reading the
    // results.
    std::mutex mutex;
    std::vector<std::pair<ConvertProgress, bool>> reports;
    std::promise<void> first;
    ProgressCallback callback() {
        // The callback keeps a pointer to this object, so the Recorder must outlive the job.
        return [this](const ConvertProgress& p) {
            std::lock_guard lock(mutex);
            reports.emplace_back(p, fs::exists(destination));
            // A promise can be set only once and throws the second time, so only the very first
            // report does it.
            if (reports.size() == 1) first.set_value();
        };
    }
    std::vector<double> fractions() {
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (auto& r : reports) out.push_back(r.first.progress);
        return out;
    }
};

class Runner : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(media()); }
    // Holds for passed, failed and cancelled jobs alike: the tool has been reaped, no hidden
    // partial output remains beside the destination, and the slot is free again.
    void TearDown() override {
        EXPECT_TRUE(test_support::child_pids().empty());
        EXPECT_TRUE(test_support::hidden_entries(media()).empty());
        EXPECT_FALSE(handle->has_active_job());
    }
    fs::path media() const { return dir / "media"; }
    FfmpegJobGuard reserve(const fs::path& dest, bool is_dir = false) {
        // The job id is 1 for each reservation, which is why the tests cancel with 1.
        auto g = FfmpegJobHandle::reserve(handle, 1, dest, is_dir);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(g);
        return std::move(*g);
    }
    // Converts into `dest` with a stand-in ffmpeg running `body`, reporting to `rec`.
    AppStatus convert_with(const std::string& body, double duration) {
        auto guard = reserve(dest);
        FfmpegRun run{fake_ffmpeg(dir.path(), body), {"-y", "-i", "in.mov", guard.partial_path().string()}, {}};
        return run_ffmpeg_job(std::move(run), std::move(guard), duration, rec.callback());
    }

    test_support::TempDir dir;
    std::shared_ptr<FfmpegJobHandle> handle = std::make_shared<FfmpegJobHandle>();
    // Built from media(), which reads `dir`, and passed on to `rec`. Members are initialised in
    // the order they are declared, so these must stay in this order.
    const fs::path dest = media() / "out.mov";
    Recorder rec{dest};
};

// The first block stands at 0.5 s and the second at 2 s, given in microseconds. With a duration of
// 1.0 that makes 0.5 and then 2.0, which is held at 0.99. The output file is written after the
// last block.
const char* kTwoBlocksThenOutput =
    "printf 'frame=1\\nout_time_us=500000\\nspeed= 1.5x\\nprogress=continue\\n'\n"
    "printf 'out_time_ms=2000000\\nspeed=   2x\\nprogress=end\\n'\n"
    "echo data > \"$out\"";

}  // namespace

TEST_F(Runner, ReportsProgressAndOneFinalReportAfterTheOutputIsInPlace) {
    auto r = convert_with(kTwoBlocksThenOutput, 1.0);
    ASSERT_TRUE(r) << r.error().to_json_text();
    ASSERT_EQ(rec.reports.size(), 3u);
    EXPECT_EQ(rec.reports[0], std::make_pair(ConvertProgress{0.5, 1.5}, false));
    EXPECT_EQ(rec.reports[1], std::make_pair(ConvertProgress{0.99, 2}, false));  // progress=end
    // The runner adds this report itself. It carries the last speed seen, and the flag shows that
    // the destination already existed when it was sent.
    EXPECT_EQ(rec.reports[2], std::make_pair(ConvertProgress{1.0, 2}, true));
    EXPECT_TRUE(fs::is_regular_file(dest));
}

TEST_F(Runner, AnUnknownDurationReportsZeroUntilTheEnd) {
    ASSERT_TRUE(convert_with(kTwoBlocksThenOutput, 0.0));
    EXPECT_EQ(rec.fractions(), (std::vector<double>{0, 0, 1.0}));
}

TEST_F(Runner, AnUnreadableProgressLineStopsTheReportsButNeverStallsTheTool) {
    // After a line that is not UTF-8 the tool still writes far more than a pipe holds; the
    // closed pipe ends that write instead of blocking it.
    ASSERT_TRUE(convert_with("printf 'progress=continue\\n\\377\\nprogress=continue\\n'\n"
                             "head -c 300000 /dev/zero\n"
                             "echo data > \"$out\"",
                             1.0));
    // The first block has no time yet and reports 0, the one after the bad byte is dropped, and
    // 1.0 comes from the job's success. The shell goes on after head is cut off, and its exit
    // status is that of the final echo.
    EXPECT_EQ(rec.fractions(), (std::vector<double>{0, 1.0}));
}

TEST_F(Runner, AFailedToolGivesItsErrorOutputAndLeavesNoPartialFile) {
    // Far more error output than a pipe holds, then a failure after writing part of a file.
    auto r = convert_with("echo partial > \"$out\"\n"
                          "head -c 200000 /dev/zero | tr '\\0' e >&2\n"
                          "echo \"Unknown encoder 'x'\" >&2\nexit 1",
                          1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::ConvertFailed);
    // Only the tail is kept, and that is where the reason is.
    const std::string reason = "Unknown encoder 'x'\n";
    // The e's run straight into the message without a line break. With a tail of 64 KiB and a
    // reason of 20 bytes, 65516 of them are left in front of it.
    EXPECT_EQ(r.error().detail, std::string(CollectLimits{}.error_tail_bytes - reason.size(), 'e') + reason);
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_FALSE(fs::exists(dest));
}

// Checks that run beside the tool: their duration paces the reports, and their failure stops a
// tool that would otherwise run on, leaving nothing behind.
TEST_F(Runner, ChecksBesideTheToolGiveTheTotalOrStopTheTool) {
    // No duration is passed here: the value returned by the checks serves as the total in seconds.
    auto run_with_checks = [&](const std::string& body, std::function<AppResult<double>()> checks) {
        auto guard = reserve(dest);
        FfmpegRun run{fake_ffmpeg(dir.path(), body), {"-y", "-i", "in.mov", guard.partial_path().string()}, {}};
        JobVariant variant;
        variant.checks_beside = std::move(checks);
        return run_ffmpeg_variant(std::move(run), std::move(guard), variant, rec.callback());
    };
    auto passed = run_with_checks(kTwoBlocksThenOutput, [] { return AppResult<double>(1.0); });
    ASSERT_TRUE(passed) << passed.error().to_json_text();
    // The first fraction is already 0.5, so the total from the checks was known before the first
    // report was worked out.
    EXPECT_EQ(rec.fractions(), (std::vector<double>{0.5, 0.99, 1.0}));
    // The next run reserves the same destination, and its last check expects nothing there.
    fs::remove(dest);

    // exec makes sleep the runner's direct child, so stopping the tool ends the sleeper too and
    // the test does not wait out the 30 seconds.
    auto failed = run_with_checks("echo partial > \"$out\"\nexec sleep 30",
                                  [] { return AppResult<double>(fail(ErrorCode::NoVideoStream)); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::NoVideoStream);
    EXPECT_TRUE(test_support::child_pids().empty()) << "the tool was stopped and reaped";
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Runner, ALineOfErrorOutputThatIsNotUtf8IsDecodedAndTheReadingGoesOn) {
    auto r = convert_with("printf '  title           : bad \\377 tag\\n' >&2\n"
                          "echo 'Error opening output file' >&2\nexit 1",
                          1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::ConvertFailed);
    // Here the shell's printf produces the bad byte. That one byte becomes one U+FFFD, and both
    // the rest of its line and the next line are kept.
    EXPECT_EQ(r.error().detail, "  title           : bad \xEF\xBF\xBD tag\nError opening output file\n");
}

TEST_F(Runner, ACancelDuringTheRunKillsTheToolAndSendsNoFinalReport) {
    auto first = rec.first.get_future();
    std::promise<AppStatus> result;
    std::thread worker([&] {
        result.set_value(convert_with("echo partial > \"$out\"\n"
                                      "while :; do printf 'out_time_us=100000\\nprogress=continue\\n'; sleep 0.05; done",
                                      10.0));
    });
    // Waiting for a report makes sure that the tool is running when the cancel arrives; an earlier
    // cancel would test the refusal to start instead. The script loops without end, so only the
    // cancel can finish the job.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    handle->cancel(1);
    worker.join();
    auto r = result.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError(ErrorCode::ConversionCancelled));
    for (double p : rec.fractions()) EXPECT_LE(p, 0.99);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Runner, NothingStartsForACancelledJobAndAStartFailureIsInternal) {
    auto guard = reserve(media() / "a.mov");
    handle->cancel(1);
    // The program does not exist, so any attempt to start it would give an internal error. Getting
    // the cancel code shows that no start was tried.
    auto cancelled = run_ffmpeg_job(FfmpegRun{dir / "missing", {}, {}}, std::move(guard), 1, [](auto&) {});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, ErrorCode::ConversionCancelled);

    // Reserves the same path and job id again. That works because the first run gave up its guard,
    // and the earlier cancel does not carry over to the new reservation.
    auto failed = run_ffmpeg_job(FfmpegRun{dir / "missing", {}, {}}, reserve(media() / "a.mov"), 1, [](auto&) {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), AppError::internal("could not spawn ffmpeg: No such file or directory"));
}

TEST_F(Runner, AnExportCountsFramesRunsInItsFolderAndPreparesBeforeTheCommit) {
    const fs::path frames = media() / "clip_frames";
    Recorder frame_rec{frames};
    auto guard = reserve(frames, true);
    // Copied before the guard is moved away, because both the run and the hook below need the
    // path.
    const fs::path work = guard.partial_path();
    // The script writes to a relative name, so the frame lands in the work folder only because the
    // run starts there. With a total of 4, frame 2 gives 0.5 and frame 9 is held at 0.99.
    FfmpegRun run{fake_ffmpeg(dir.path(), "echo frame > 00001.png\n"
                                          "printf 'frame=2\\nspeed=0x\\nprogress=continue\\nframe=9\\nprogress=end\\n'"),
                  {"%05d.png"}, work};
    JobVariant variant{JobKind::SequenceExport, 4, ErrorCode::SequenceExportFailed, [&]() -> AppStatus {
                           // The hook runs once the tool is done and before the folder gets its
                           // final name, so the frame is never visible in clip_frames under its
                           // bare number.
                           fs::rename(work / "00001.png", work / "clip_00001.png");
                           return common::Unit{};
                       }, {}};
    auto r = run_ffmpeg_variant(std::move(run), std::move(guard), variant, frame_rec.callback());
    ASSERT_TRUE(r) << r.error().to_json_text();
    EXPECT_EQ(frame_rec.fractions(), (std::vector<double>{0.5, 0.99, 1.0}));
    EXPECT_TRUE(fs::is_regular_file(frames / "clip_00001.png"));

    auto failing = reserve(media() / "other_frames", true);
    FfmpegRun bad{fake_ffmpeg(dir.path(), "echo oops >&2; exit 2"), {}, failing.partial_path()};
    // The hook belongs to the first run's work folder and must not be used with this one.
    variant.before_commit = nullptr;
    auto f = run_ffmpeg_variant(std::move(bad), std::move(failing), variant, [](auto&) {});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), AppError(ErrorCode::SequenceExportFailed).with_detail("oops\n"));
    EXPECT_FALSE(fs::exists(media() / "other_frames"));
}

TEST_F(Runner, RealFfmpegConversion) {
    auto ffmpeg = require_bin("ffmpeg");
    ASSERT_TRUE(ffmpeg);
    auto guard = reserve(dest);
    // The question mark in "0:a?" makes the sound stream optional, so the same arguments also suit
    // a clip without sound.
    FfmpegRun run{*ffmpeg,
                  {"-y", "-i", test_support::fixture("hap_320x240_2s_sound.mov").string(), "-map", "0:v:0", "-map",
                   "0:a?", "-c:v", "hap", "-format", "hap_q", "-c:a", "pcm_s16le", guard.partial_path().string()},
                  std::nullopt};
    auto r = run_ffmpeg_job(std::move(run), std::move(guard), 2.0, rec.callback());
    ASSERT_TRUE(r) << r.error().to_json_text();
    auto fractions = rec.fractions();
    // How many reports a real run sends depends on its speed, so only the limits and the final 1.0
    // are checked.
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_EQ(fractions.back(), 1.0);
    for (std::size_t i = 0; i + 1 < fractions.size(); ++i) EXPECT_LE(fractions[i], 0.99);
    EXPECT_GT(fs::file_size(dest), 0u);
}

namespace {

// What read_error_output makes of `bytes` written to a pipe.
std::string error_text_of(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so writing it all before reading would block for good on the
    // larger inputs. Closing the write end is what gives the reader its end of input.
    std::thread writer([&] {
        (void)!::write(fds[1], bytes.data(), bytes.size());
        ::close(fds[1]);
    });
    std::string text = read_error_output(Fd(fds[0]));
    writer.join();
    return text;
}

}  // namespace

// ffmpeg writes its running report again and again over one line, each ending in a carriage
// return: the error text keeps the latest report in its place and the tool's own messages.
TEST(ErrorOutput, ProgressWrittenOverOneLineLeavesOnlyItsLatestReport) {
    std::string bytes = "Input #0, lavfi, from 'testsrc':\r\n  Stream #0:0: Video: rawvideo\n";
    for (int frame = 1; frame <= 5000; ++frame)
        bytes += "frame=" + std::to_string(frame) + " fps=30 q=0.0 size=0kB time=00:00:01.00 speed=1x    \r";
    bytes += "Error writing trailer of out.mp4: No space left on device\nConversion failed!\n";
    // The 5000 reports shrink to the last one, whose lone carriage return becomes a line feed. The
    // "\r\n" of the first line is an ordinary line end and stays as it was.
    EXPECT_EQ(error_text_of(bytes),
              "Input #0, lavfi, from 'testsrc':\r\n  Stream #0:0: Video: rawvideo\n"
              "frame=5000 fps=30 q=0.0 size=0kB time=00:00:01.00 speed=1x    \n"
              "Error writing trailer of out.mp4: No space left on device\nConversion failed!\n");
    // A run that ends while its report is showing keeps that report.
    EXPECT_EQ(error_text_of("a\nframe=1\rframe=2\r"), "a\nframe=2\n");
}

// A line with no end at all is read in pieces: the text stays the last 64 KiB, every
// character whole.
TEST(ErrorOutput, AnEndlessLineKeepsItsWholeCharactersInTheTail) {
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += "\xE9\x9B\xBB";  // 3 bytes each, never on a piece's edge
    // These 15 bytes leave 65521 of a 64 KiB tail for the characters: 21840 whole ones and one
    // byte over. A cut at exactly 64 KiB would therefore split a character.
    bytes += " the real error";
    const std::string text = error_text_of(bytes);
    EXPECT_LE(text.size(), CollectLimits{}.error_tail_bytes);
    // The tail may fall a few bytes short, since a character cut at the front is dropped and not
    // replaced by U+FFFD.
    EXPECT_GE(text.size(), CollectLimits{}.error_tail_bytes - 3);
    EXPECT_TRUE(kelvoro::is_valid_utf8(text));
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\xE9\x9B\xBB the real error"));
}

// The real ffmpeg, reporting its progress often, fails once its output cannot be written:
// its error text is its messages. A report stays only where a message interrupted it, so
// no two reports ever follow each other (ffmpeg wrote dozens over the run).
TEST(ErrorOutput, AFailingFfmpegRunIsItsMessagesNotItsProgress) {
    auto ffmpeg = require_bin("ffmpeg");
    ASSERT_TRUE(ffmpeg);
    ChildSpec spec;
    spec.program = *ffmpeg;
    // The short stats period makes ffmpeg report very often, and /dev/full, a Linux device,
    // refuses every write with "No space left on device".
    spec.args = {"-hide_banner", "-y", "-stats_period", "0.01", "-f", "lavfi", "-i",
                 "testsrc=duration=10:size=320x240:rate=30", "-c:v", "libx264", "-preset", "ultrafast",
                 "-f", "mpegts", "/dev/full"};
    spec.in = Stdio::Null;
    spec.out = Stdio::Null;
    spec.err = Stdio::Pipe;
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error();
    // Read to the end before waiting: a child blocked on a full pipe would not exit, and the wait
    // would not return.
    const std::string text = read_error_output(child->take_stderr());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    std::istringstream lines(text);
    bool previous_was_report = false;
    std::size_t reports = 0;
    for (std::string line; std::getline(lines, line);) {
        const bool report = line.starts_with("frame=");
        // Two reports in a row would mean that one written over by the next had been kept.
        EXPECT_FALSE(report && previous_was_report) << text;
        reports += report ? 1 : 0;
        previous_was_report = report;
    }
    EXPECT_GE(reports, 1u) << text;  // the last one is always there
    EXPECT_EQ(text.find('\r'), std::string::npos);
}
