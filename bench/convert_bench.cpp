// Conversion overhead: converts a generated 10 s 1080p clip to H.264 and to HAP Q through the
// command `convert_video` (slot, checks, encoder listing and probe side by side, runner, commit)
// and runs the identical ffmpeg argument vector bare, alternating, in the same run. Prints the
// median wall time of each, the ratio command / bare, and the median time of the checks every
// conversion repeats before its run (encoder listing and probe, one after the other and side by
// side), which accounts for the difference. The last line is the worst ratio (target: at most
// 1.05) with the machine's load. Started by bench/run-convert.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/testing/fake_app.h"
#include "support/fixtures.h"
#include "video/child_process.h"
#include "video/commands.h"
#include "video/convert.h"
#include "video/encoders.h"
#include "video/job_runner.h"
#include "video/probe.h"
#include "video/tool_location.h"

namespace {

using namespace kelvoro;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Target {
    const char* name;
    ConvertOptions options;
    const char* extension;
};

// One conversion through the command, as the page calls it.
double through_command(const std::filesystem::path& src, const std::filesystem::path& dest, const Target& target,
                       std::uint64_t id) {
    testing::FakeApp app;
    app.states().manage(std::make_shared<FfmpegJobState>());
    Dispatcher dispatcher;
    register_video_commands(dispatcher);
    nlohmann::json options = {{"format", output_format_name(target.options.format)}};
    if (target.options.hap_chunks) options["hapChunks"] = *target.options.hap_chunks;
    const auto start = Clock::now();
    auto answer = testing::call(dispatcher, app, "convert_video",
                                {{"requestId", id}, {"srcPath", src.string()}, {"destPath", dest.string()}, {"options", options}});
    const double took = seconds_since(start);
    if (!answer) {
        std::fprintf(stderr, "convert_bench: convert_video failed: %s\n", rejection_value(answer.error()).dump().c_str());
        std::exit(1);
    }
    return took;
}

// The same ffmpeg arguments, progress output included, run and drained directly.
double bare(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args) {
    const auto start = Clock::now();
    auto done = run_and_collect(ChildSpec{ffmpeg, args, std::nullopt});
    const double took = seconds_since(start);
    if (!done || !done->status.success()) {
        std::fprintf(stderr, "convert_bench: bare ffmpeg failed: %s\n", done ? done->err.c_str() : done.error().c_str());
        std::exit(1);
    }
    return took;
}

// The encoder listing and the probe that every conversion runs before ffmpeg starts, one after
// the other or side by side (as the command runs them).
double pre_run_checks(const std::filesystem::path& src, bool side_by_side) {
    const auto start = Clock::now();
    std::future<AppResult<VideoMetadata>> probe =
        std::async(side_by_side ? std::launch::async : std::launch::deferred, [&] { return probe_video(src); });
    auto encoders = list_encoder_availability();
    auto probed = probe.get();
    const double took = seconds_since(start);
    if (!encoders || !probed) std::exit(1);
    return took;
}

double load_average() {
    double load[1] = {-1.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const auto src = test_support::fixture("bench_h264_1080p30.mov");
    auto ffmpeg = require_bin("ffmpeg");
    auto encoders = list_encoder_availability();
    if (!ffmpeg || !encoders) {
        std::fprintf(stderr, "convert_bench: ffmpeg is not usable here\n");
        return 1;
    }
    test_support::TempDir out;
    const Target targets[] = {{"h264", {OutputFormat::H264, std::nullopt}, "mp4"},
                              {"hapQ", {OutputFormat::HapQ, std::nullopt}, "mov"}};
    std::printf("convert bench: %u cores, load average %.1f\n", std::thread::hardware_concurrency(), load_average());
    std::printf("%-6s %7s %12s %12s %8s %14s %14s\n", "target", "rounds", "command-s", "bare-s", "ratio",
                "checks-serial", "checks-beside");
    double worst = 0.0;
    const char* worst_name = "";
    std::uint64_t id = 0;
    auto source = probe_video(src);
    if (!source) return 1;
    for (const auto& target : targets) {
        auto output_args = conversion_output_args(target.options, encoders->h264_backend, *source);
        if (!output_args) return 1;
        const auto bare_out = out / (std::string("bare.") + target.extension);
        auto args = runner_args(convert_command_args(src.string(), *output_args, bare_out.string()));
        std::vector<double> command_times, bare_times, serial_checks, beside_checks;
        for (int r = 0; r < rounds; ++r) {
            bare_times.push_back(bare(*ffmpeg, args));
            command_times.push_back(through_command(src, out / (std::string("command.") + target.extension), target, ++id));
            serial_checks.push_back(pre_run_checks(src, false));
            beside_checks.push_back(pre_run_checks(src, true));
        }
        const double c = median(command_times), b = median(bare_times);
        std::printf("%-6s %7d %12.3f %12.3f %8.3f %14.3f %14.3f\n", target.name, rounds, c, b, c / b,
                    median(serial_checks), median(beside_checks));
        if (c / b > worst) {
            worst = c / b;
            worst_name = target.name;
        }
    }
    std::printf("worst command/bare: %.3f (%s; target <= 1.05), load average at the end %.1f\n", worst, worst_name,
                load_average());
    return 0;
}
