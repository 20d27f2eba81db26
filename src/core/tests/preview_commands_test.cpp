#include "core/preview_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/preview_state.h"
#include "core/tab_commands.h"
#include "core/testing/fake_app.h"
#include "core/tests/preview_job_support.h"
#include "platform/shell/local_file_grants.h"
#include "support/fixtures.h"
#include "video/preview_files.h"
#include "video/probe.h"
#include "video/tool_location.h"

using kelvoro::Answer;
using kelvoro::AppError;
using kelvoro::ErrorCode;
using kelvoro::PreviewState;
using kelvoro::testing::call;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Stand-in ffmpeg and ffprobe, first on the PATH, that note every run in `runs` and do
// nothing else: for checks that no tool runs at all.
class RecordingTools {
public:
    RecordingTools() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        for (const char* name : {"ffmpeg", "ffprobe"}) {
            std::ofstream(dir_ / name) << "#!/bin/sh\necho \"$0 $*\" >> '" << runs().string() << "'\nexit 1\n";
            fs::permissions(dir_ / name, fs::perms::owner_all);
        }
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~RecordingTools() { ::setenv("PATH", old_path_.c_str(), 1); }
    fs::path runs() const { return dir_ / "runs"; }

private:
    test_support::TempDir dir_;
    std::string old_path_;
};

AppError error_of(const Answer& answer) {
    EXPECT_FALSE(answer);
    if (answer) return AppError::internal("answered " + answer->dump());
    const auto* e = std::get_if<AppError>(&answer.error());
    if (!e) return AppError::internal("plain text: " + std::get<std::string>(answer.error()));
    return *e;
}

// A tab without a player: the stop that close_tab makes succeeds at once.
class NoPlayers final : public kelvoro::TabPlayerStop {
public:
    asio::awaitable<kelvoro::AppStatus> stop(kelvoro::AppHandle&, std::uint64_t) override { co_return common::Unit{}; }
};

std::vector<fs::path> proxy_files(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (kelvoro::is_preview_file_name(e.path().filename().string())) found.push_back(e.path());
    return found;
}

// The commands over the fake shell, with the system temporary folder (TMPDIR) pointed at a
// private folder that the local-file scope allows, as the application's "$TEMP/**" does.
class PreviewCommands : public ::testing::Test {
protected:
    PreviewCommands() {
        const char* old = std::getenv("TMPDIR");
        if (old) old_tmpdir_ = old;
        ::setenv("TMPDIR", temp.path().c_str(), 1);
        kelvoro::register_tab_commands(dispatcher);
        kelvoro::register_preview_commands(dispatcher);
        app.states().manage(state);
        app.states().manage<kelvoro::AssetGrants>(std::make_shared<shell::LocalFileGrants>(scope));
        app.states().manage<kelvoro::TabPlayerStop>(std::make_shared<NoPlayers>());
    }
    ~PreviewCommands() override {
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    void TearDown() override { EXPECT_TRUE(test_support::child_pids().empty()); }

    // This user's preview folder in the temporary folder, where the proxies go.
    fs::path proxies() const { return temp / kelvoro::preview_folder_name(); }

    std::uint64_t start(std::uint64_t tab) {
        return call(dispatcher, app, "start_preview_session", {{"tabId", tab}}).value().get<std::uint64_t>();
    }
    Answer quick(std::uint64_t tab, const fs::path& path, std::uint64_t generation) {
        return call(dispatcher, app, "generate_preview_proxy",
                    {{"tabId", tab}, {"path", path.string()}, {"generation", generation}});
    }
    Answer full(std::uint64_t tab, const fs::path& path, std::uint64_t generation) {
        return call(dispatcher, app, "generate_full_preview_proxy",
                    {{"tabId", tab}, {"path", path.string()}, {"generation", generation}});
    }
    // The fixture's 2 s quick clip `kept` is still there, served and whole: the scope allows it
    // and it probes as H.264 of that length.
    void expect_served_quick_clip(const fs::path& kept) const {
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_TRUE(scope->is_allowed(kept));
        auto probed = kelvoro::probe_video(kept);
        ASSERT_TRUE(probed) << probed.error().to_json_text();
        EXPECT_EQ(probed->codec_name, "h264");
        EXPECT_NEAR(probed->duration_secs, 2.0, 0.1);
    }

    test_support::TempDir temp;
    kelvoro::testing::FakeApp app;
    kelvoro::Dispatcher dispatcher;
    std::shared_ptr<PreviewState> state = std::make_shared<PreviewState>();
    std::shared_ptr<shell::LocalFileScope> scope = std::make_shared<shell::LocalFileScope>(
        std::vector<std::string>{"$TEMP/**"}, shell::LocalFileScope::Variables{{"$TEMP", temp.path()}});

private:
    std::optional<std::string> old_tmpdir_;
};

TEST_F(PreviewCommands, EndedOrMissingSessionsAreRefusedBeforeAnyToolRuns) {
    RecordingTools tools;
    const fs::path clip = test_support::fixture("h264_64x48.mp4");
    ASSERT_EQ(start(1), 1u);
    ASSERT_EQ(start(1), 2u);
    ASSERT_EQ(start(3), 1u);
    ASSERT_TRUE(call(dispatcher, app, "close_tab", {{"tabId", 3}}));
    struct Case {
        std::uint64_t tab, generation;
    } cases[] = {{1, 1}, {1, 3}, {2, 0}, {3, 1}, {3, 2}};  // stale, future, never started, closed
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tab " << c.tab << " generation " << c.generation);
        EXPECT_EQ(error_of(quick(c.tab, clip, c.generation)), AppError(ErrorCode::PreviewCancelled));
        EXPECT_EQ(error_of(full(c.tab, clip, c.generation)), AppError(ErrorCode::PreviewCancelled));
    }
    EXPECT_FALSE(fs::exists(tools.runs()));
    EXPECT_TRUE(proxy_files(proxies()).empty());
}

TEST_F(PreviewCommands, DirectlyPlayableFileIsGrantedThenAQuickClipOnceForbidden) {
    const fs::path clip = test_support::fixture("h264_640x360_30s.mp4");
    ASSERT_FALSE(scope->is_allowed(clip));
    const std::uint64_t first = start(5);

    auto direct = quick(5, clip, first);
    ASSERT_TRUE(direct) << error_of(direct).to_json_text();
    EXPECT_EQ(direct->dump(), "{\"mode\":\"direct\",\"path\":" + json(clip.string()).dump() + ",\"quickClipSecs\":0.0}");
    EXPECT_TRUE(scope->is_allowed(clip));
    EXPECT_TRUE(proxy_files(proxies()).empty());

    // The next session withdraws the grant, which forbids the file for the rest of the run.
    const std::uint64_t second = start(5);
    EXPECT_FALSE(scope->is_allowed(clip));
    auto clipped = quick(5, clip, second);
    ASSERT_TRUE(clipped) << error_of(clipped).to_json_text();
    const auto keys = std::vector<std::string>{"mode", "path", "quickClipSecs"};
    std::vector<std::string> seen;
    for (const auto& [k, v] : clipped->items()) seen.push_back(k);
    EXPECT_EQ(seen, keys);
    EXPECT_EQ((*clipped)["mode"], "quickClip");
    EXPECT_EQ((*clipped)["quickClipSecs"].dump(), "3.0");
    const fs::path proxy = (*clipped)["path"].get<std::string>();
    EXPECT_EQ(proxy_files(proxies()), std::vector<fs::path>{proxy});
    auto probed = kelvoro::probe_video(proxy);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->codec_name, "h264");
    EXPECT_EQ(probed->pix_fmt, "yuv420p");
    EXPECT_NEAR(probed->duration_secs, 3.0, 0.1);
    EXPECT_EQ(probed->width, 640u);
    EXPECT_TRUE(scope->is_allowed(proxy));  // served from the temporary folder
    EXPECT_FALSE(scope->is_allowed(clip));

    // The kept clip goes with the next session.
    start(5);
    EXPECT_FALSE(fs::exists(proxy));
}

TEST_F(PreviewCommands, FullProxyNeverGrantsTheSource) {
    const fs::path clip = test_support::fixture("h264_320x240_2s_sound.mp4");
    const std::uint64_t generation = start(6);
    auto answer = full(6, clip, generation);
    ASSERT_TRUE(answer) << error_of(answer).to_json_text();
    ASSERT_TRUE(answer->is_string());
    const fs::path proxy = answer->get<std::string>();
    EXPECT_EQ(proxy.parent_path(), proxies());
    EXPECT_FALSE(scope->is_allowed(clip));
    EXPECT_FALSE(scope->is_forbidden(clip));
    auto probed = kelvoro::probe_video(proxy);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->codec_name, "h264");
    EXPECT_NEAR(probed->duration_secs, 2.0, 0.1);
    ASSERT_TRUE(call(dispatcher, app, "close_tab", {{"tabId", 6}}));
    EXPECT_FALSE(fs::exists(proxy));
}

TEST_F(PreviewCommands, SessionChangeWhileFfmpegRunsCancelsAndLeavesNothing) {
    const fs::path clip = test_support::fixture("h264_640x360_30s.mp4");
    const std::uint64_t generation = start(7);
    auto responder = std::make_shared<kelvoro::testing::CapturingResponder>();
    ASSERT_TRUE(dispatcher.dispatch("generate_full_preview_proxy",
                                    {{"tabId", 7}, {"path", clip.string()}, {"generation", generation}}, responder,
                                    app));
    // Wait until ffmpeg runs for the job (the probe's ffprobe has ended by then).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto running = [&] {
        bool attached = false;
        state->get_handle(7)->with_state([&](kelvoro::PreviewJobState& s) {
            attached = !s.jobs.empty() && s.jobs.front().child.has_value();
        });
        return attached;
    };
    while (!running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(running());
    ASSERT_EQ(proxy_files(proxies()).size(), 1u);

    EXPECT_EQ(start(7), generation + 1);  // answers once the process is gone and the file deleted
    EXPECT_TRUE(test_support::child_pids().empty());
    EXPECT_EQ(error_of(responder->wait()), AppError(ErrorCode::PreviewCancelled));
    EXPECT_TRUE(proxy_files(proxies()).empty());
    state->get_handle(7)->with_state([](kelvoro::PreviewJobState& s) { EXPECT_TRUE(s.jobs.empty()); });
}

TEST_F(PreviewCommands, ProbeFailureRunsNoTranscode) {
    const std::uint64_t generation = start(8);
    for (const fs::path& path : {test_support::fixture("not_media.mov"), temp / "absent.mov"}) {
        SCOPED_TRACE(path);
        auto answer = quick(8, path, generation);
        EXPECT_NE(error_of(answer).code, ErrorCode::PreviewCancelled);
        EXPECT_NE(error_of(answer).code, ErrorCode::Internal);
    }
    EXPECT_TRUE(proxy_files(proxies()).empty());
    EXPECT_FALSE(scope->is_allowed(test_support::fixture("not_media.mov")));
}

TEST_F(PreviewCommands, NoH264EncoderIsReportedBeforeAnyTranscodeStarts) {
    // An ffmpeg that lists no H.264 encoder and notes any other run; the real ffprobe probes.
    test_support::TempDir tools;
    {
        std::ofstream fake(tools / "ffmpeg");
        fake << "#!/bin/sh\nif [ \"$2\" = -encoders ]; then cat <<'EOF'\nEncoders:\n V..... = Video\n ------\n"
                " V....D hap                  Vidvox Hap\nEOF\nexit 0; fi\necho \"$@\" >> '"
             << (tools / "runs").string() << "'\nexit 0\n";
    }
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (tools.path().string() + ":" + old_path).c_str(), 1);
    const std::uint64_t generation = start(9);
    auto answer = quick(9, test_support::fixture("hap_64x48.mov"), generation);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(error_of(answer), AppError(ErrorCode::H264EncodeUnavailable));
    EXPECT_FALSE(fs::exists(tools / "runs"));
    EXPECT_TRUE(proxy_files(proxies()).empty());
}

TEST_F(PreviewCommands, UnreadableArgumentsAreTheShellsPlainText) {
    for (const json& args : {json{{"tabId", 1}, {"path", "/x.mov"}}, json{{"tabId", 1}, {"path", 5}, {"generation", 1}},
                             json{{"tabId", -1}, {"path", "/x.mov"}, {"generation", 1}}}) {
        auto answer = call(dispatcher, app, "generate_preview_proxy", args);
        ASSERT_FALSE(answer) << args;
        EXPECT_TRUE(std::holds_alternative<std::string>(answer.error())) << args;
    }
}

// A stand-in ffmpeg, first on the PATH, that lists libx264 among its encoders and otherwise
// notes its run in `runs` and sleeps until it is killed: a transcode that holds its slot.
class SleepingFfmpeg {
public:
    SleepingFfmpeg() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::ofstream(dir_ / "ffmpeg")
            << "#!/bin/sh\nif [ \"$2\" = -encoders ]; then cat <<'EOF'\nEncoders:\n V..... = Video\n ------\n"
               " V....D libx264              libx264 H.264\nEOF\nexit 0; fi\necho \"$@\" >> '"
            << runs().string() << "'\nexec sleep 60\n";
        fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all);
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~SleepingFfmpeg() { ::setenv("PATH", old_path_.c_str(), 1); }
    fs::path runs() const { return dir_ / "runs"; }
    std::size_t run_count() const {
        std::ifstream in(runs());
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

private:
    test_support::TempDir dir_;
    std::string old_path_;
};

// More full-length proxies than there are transcode slots, and than the fake shell has
// blocking threads: a few run and the rest wait their turn. Meanwhile another tab's clean-up
// is never held up behind them, and once their session has ended none of the waiting ones
// starts.
TEST_F(PreviewCommands, TranscodesTakeTurnsAndNeverHoldUpAClosingTab) {
    SleepingFfmpeg ffmpeg;
    const fs::path clip = test_support::fixture("h264_64x48.mp4");
    const std::uint64_t generation = start(10);
    std::vector<std::shared_ptr<kelvoro::testing::CapturingResponder>> proxies_asked;
    for (int i = 0; i < 12; ++i) {
        proxies_asked.push_back(std::make_shared<kelvoro::testing::CapturingResponder>());
        ASSERT_TRUE(dispatcher.dispatch("generate_full_preview_proxy",
                                        {{"tabId", 10}, {"path", clip.string()}, {"generation", generation}},
                                        proxies_asked.back(), app));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto reserved = [&] {
        std::size_t n = 0;
        state->get_handle(10)->with_state([&](kelvoro::PreviewJobState& s) { n = s.jobs.size(); });
        return n;
    };
    while ((reserved() < 12 || ffmpeg.run_count() < kelvoro::kPreviewTranscodeSlots) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(reserved(), 12u);
    ASSERT_EQ(ffmpeg.run_count(), kelvoro::kPreviewTranscodeSlots);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ffmpeg.run_count(), kelvoro::kPreviewTranscodeSlots) << "the others wait their turn";

    // Another tab with a running job closes at once, its process gone and its file deleted.
    start(11);
    const fs::path running = proxies() / "kelvoro-preview-Tab011.mp4";
    tab_test::attach_running_job(*state->get_handle(11), running);
    auto closing = std::make_shared<kelvoro::testing::CapturingResponder>();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(dispatcher.dispatch("close_tab", {{"tabId", 11}}, closing, app));
    auto closed = closing->wait(std::chrono::seconds(20));
    EXPECT_TRUE(closed) << error_of(closed).to_json_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(running));

    // A new session stops the running transcodes; the waiting ones never start.
    EXPECT_EQ(start(10), generation + 1);
    for (auto& asked_proxy : proxies_asked)
        EXPECT_EQ(error_of(asked_proxy->wait()), AppError(ErrorCode::PreviewCancelled));
    EXPECT_EQ(ffmpeg.run_count(), kelvoro::kPreviewTranscodeSlots);
    EXPECT_TRUE(proxy_files(proxies()).empty());
    EXPECT_TRUE(test_support::child_pids().empty());
}

// Another tab's kept quick clip is still there and still served after the lock file of the
// preview folder was lost and the next proxy took the hold again.
TEST_F(PreviewCommands, ALostLockFileKeepsAnotherTabsProxyServed) {
    const fs::path clip = test_support::fixture("hap_320x240_2s_sound.mov");
    auto first = quick(1, clip, start(1));
    ASSERT_TRUE(first) << error_of(first).to_json_text();
    const fs::path kept = (*first)["path"].get<std::string>();
    fs::last_write_time(kept, fs::file_time_type::clock::now() - std::chrono::minutes(5));

    ASSERT_TRUE(fs::remove(proxies() / "kelvoro-preview.lock"));
    auto second = quick(2, clip, start(2));
    ASSERT_TRUE(second) << error_of(second).to_json_text();
    EXPECT_TRUE(fs::exists(proxies() / "kelvoro-preview.lock"));
    EXPECT_EQ(proxy_files(proxies()).size(), 2u);
    expect_served_quick_clip(kept);
}

// The lock file of the preview folder is lost while a tab keeps its quick clip, and another
// instance starts before this one writes again: alone on the new lock file, its start-up sweep
// deletes the stale proxy of a crashed run but not the clip this instance keeps and serves.
TEST_F(PreviewCommands, AnInstanceStartedAfterALostLockFileLeavesTheKeptClip) {
    const fs::path clip = test_support::fixture("hap_320x240_2s_sound.mov");
    auto first = quick(1, clip, start(1));
    ASSERT_TRUE(first) << error_of(first).to_json_text();
    const fs::path kept = (*first)["path"].get<std::string>();
    const fs::path stale = proxies() / "kelvoro-preview-Stale1.mp4";
    std::ofstream(stale) << "left by a crashed run";
    for (const auto& p : {kept, stale}) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));

    ASSERT_TRUE(fs::remove(proxies() / "kelvoro-preview.lock"));
    auto other_start = kelvoro::PreviewFolderLock::acquire(proxies());
    ASSERT_TRUE(other_start.held()) << other_start.error();
    EXPECT_TRUE(other_start.swept());
    EXPECT_FALSE(fs::exists(stale));
    expect_served_quick_clip(kept);
}

asio::awaitable<void> reserve_into(kelvoro::AppHandle& app, std::shared_ptr<kelvoro::PreviewJobHandle> handle,
                                   std::uint64_t generation,
                                   std::shared_ptr<std::promise<kelvoro::AppResult<kelvoro::PreviewJobGuard>>> done) {
    auto reserved = co_await kelvoro::reserve_preview_job(app, std::move(handle), generation);
    done->set_value(std::move(reserved));
}

// Opens the write end of the FIFO at `path` once a reader waits on it, which lets the reader's
// open return; false when no reader came within the bound.
bool release_fifo_reader(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The preview folder's lock cannot be opened for now (a FIFO without a writer stands at its
// name): more reservations than there are command workers wait on it, and the workers still
// answer other commands meanwhile. Once the folder answers, the reservations go through.
TEST_F(PreviewCommands, AReservationWaitingOnTheFolderLeavesTheCommandWorkersFree) {
    ASSERT_TRUE(kelvoro::ensure_private_folder(proxies()));
    const fs::path lock = proxies() / "kelvoro-preview.lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    const std::uint64_t generation = start(1);
    auto handle = state->get_handle(1);

    using Reserved = kelvoro::AppResult<kelvoro::PreviewJobGuard>;
    std::vector<std::shared_ptr<std::promise<Reserved>>> done;
    std::vector<std::future<Reserved>> reserved;
    for (int i = 0; i < 4; ++i) {
        done.push_back(std::make_shared<std::promise<Reserved>>());
        reserved.push_back(done.back()->get_future());
        app.runtime().spawn(reserve_into(app, handle, generation, done.back()));
    }

    auto other = std::make_shared<kelvoro::testing::CapturingResponder>();
    ASSERT_TRUE(dispatcher.dispatch("start_preview_session", {{"tabId", 2}}, other, app));
    auto answered = other->wait(std::chrono::seconds(20));
    EXPECT_TRUE(answered) << error_of(answered).to_json_text();
    for (auto& r : reserved) EXPECT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ASSERT_TRUE(release_fifo_reader(lock));
    for (auto& r : reserved) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto guard = r.get();
        ASSERT_TRUE(guard) << guard.error().to_json_text();
        EXPECT_EQ(guard->path().parent_path(), proxies());
    }
    EXPECT_TRUE(proxy_files(proxies()).empty());
}

// Stand-ins, first on the PATH, for the real ffprobe and ffmpeg: the ffprobe notes that it
// started and waits (at most a minute) until it is let go, then runs the real one; every ffmpeg
// run is noted in `ffmpeg_runs` before the real one runs.
class HeldProbe {
public:
    HeldProbe() {
        const auto ffprobe = kelvoro::require_bin("ffprobe");
        const auto ffmpeg = kelvoro::require_bin("ffmpeg");
        EXPECT_TRUE(ffprobe && ffmpeg);
        if (!ffprobe || !ffmpeg) return;
        std::ofstream(dir_ / "ffprobe") << "#!/bin/sh\n: > '" << probing().string() << "'\ni=0\nwhile [ ! -e '"
                                        << released().string()
                                        << "' ] && [ $i -lt 600 ]; do i=$((i+1)); sleep 0.1; done\nexec '"
                                        << ffprobe->string() << "' \"$@\"\n";
        std::ofstream(dir_ / "ffmpeg") << "#!/bin/sh\necho \"$*\" >> '" << ffmpeg_runs().string() << "'\nexec '"
                                       << ffmpeg->string() << "' \"$@\"\n";
        for (const char* name : {"ffprobe", "ffmpeg"}) fs::permissions(dir_ / name, fs::perms::owner_all);
        path_.emplace(dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    }
    ~HeldProbe() { release(); }

    fs::path ffmpeg_runs() const { return dir_ / "ffmpeg-runs"; }
    // Waits until a probe has started and holds it there.
    bool wait_until_probing() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(probing()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(probing());
    }
    void release() const { std::ofstream(released()) << ""; }
    // Holds the next probe again, with no ffmpeg run noted.
    void rearm() const {
        for (const auto& p : {probing(), released(), ffmpeg_runs()}) fs::remove(p);
    }

private:
    fs::path probing() const { return dir_ / "probing"; }
    fs::path released() const { return dir_ / "released"; }

    test_support::TempDir dir_;
    std::optional<test_support::ScopedPath> path_;
};

// The page ends while a proxy request probes its file; the probe ends afterwards, or between
// the page's end withdrawing the grants and stopping the work, or once the next page has
// started a tab of the same number (and session). The request of the ended page is cancelled:
// no grant, no transcode, no file, nothing for the next page's tab.
TEST_F(PreviewCommands, ARequestProbingWhenThePageEndsStartsNothing) {
    HeldProbe probe;
    enum class ProbeEnds { AfterThePageEnd, BetweenWithdrawingAndStopping, AfterTheNextPageStartedTheTab };
    struct Case {
        const char* command;
        const char* fixture;
        ProbeEnds when;
    };
    const Case cases[] = {
        {"generate_full_preview_proxy", "h264_320x240_2s_sound.mp4", ProbeEnds::AfterThePageEnd},
        {"generate_full_preview_proxy", "h264_320x240_2s_sound.mp4", ProbeEnds::BetweenWithdrawingAndStopping},
        {"generate_full_preview_proxy", "h264_320x240_2s_sound.mp4", ProbeEnds::AfterTheNextPageStartedTheTab},
        {"generate_preview_proxy", "h264_320x240_2s_sound.mp4", ProbeEnds::AfterThePageEnd},
        {"generate_preview_proxy", "h264_320x240_2s_sound.mp4", ProbeEnds::BetweenWithdrawingAndStopping},
        {"generate_preview_proxy", "h264_320x240_2s_sound.mp4", ProbeEnds::AfterTheNextPageStartedTheTab},
        {"generate_preview_proxy", "hap_320x240_2s_sound.mov", ProbeEnds::AfterThePageEnd},
        {"generate_preview_proxy", "hap_320x240_2s_sound.mov", ProbeEnds::BetweenWithdrawingAndStopping},
        {"generate_preview_proxy", "hap_320x240_2s_sound.mov", ProbeEnds::AfterTheNextPageStartedTheTab},
    };
    auto grants = kelvoro::application_asset_grants(app);
    for (const auto& c : cases) {
        const char* const when_text[] = {"after the page's end", "between withdrawing and stopping",
                                         "after the next page started the tab"};
        SCOPED_TRACE(testing::Message() << c.command << " of " << c.fixture << ", the probe ends "
                                        << when_text[static_cast<int>(c.when)]);
        const fs::path clip = test_support::fixture(c.fixture);
        probe.rearm();
        const std::uint64_t generation = start(4);
        auto responder = std::make_shared<kelvoro::testing::CapturingResponder>();
        ASSERT_TRUE(dispatcher.dispatch(c.command, {{"tabId", 4}, {"path", clip.string()}, {"generation", generation}},
                                        responder, app));
        ASSERT_TRUE(probe.wait_until_probing());

        state->forget_tabs(*grants);
        if (c.when != ProbeEnds::BetweenWithdrawingAndStopping) state->cleanup_all();
        if (c.when == ProbeEnds::AfterTheNextPageStartedTheTab) {
            ASSERT_EQ(start(4), generation);
        }
        probe.release();
        EXPECT_EQ(error_of(responder->wait()).to_json_text(), AppError(ErrorCode::PreviewCancelled).to_json_text());
        if (c.when == ProbeEnds::BetweenWithdrawingAndStopping) state->cleanup_all();

        EXPECT_FALSE(fs::exists(probe.ffmpeg_runs())) << "a transcode started";
        EXPECT_TRUE(proxy_files(proxies()).empty());
        EXPECT_FALSE(scope->is_allowed(clip));
        if (auto next_tab = state->get_handle(4)) {
            next_tab->with_state([](kelvoro::PreviewJobState& s) {
                EXPECT_TRUE(s.jobs.empty());
                EXPECT_TRUE(s.kept_files.empty());
            });
        }
        EXPECT_TRUE(test_support::child_pids().empty());
        // The next case starts with no page's tabs, as after a reload.
        state->forget_tabs(*grants);
        state->cleanup_all();
    }
}

}  // namespace
