// A test application for the conversion and export commands: the fake shell with the job
// slot registered, the media tool commands, and the progress events as they arrived
// (each noting whether a watched path existed when the event was sent).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/fake_app.h"
#include "video/commands.h"
#include "video/job_slot.h"

namespace kelvoro::testing {

struct SentProgress {
    double progress = 0;
    bool watched_path_existed = false;
};

class JobCommandApp : public FakeApp {
public:
    JobCommandApp() {
        states().manage(jobs);
        register_video_commands(dispatcher);
    }

    void emit(std::string_view event, const nlohmann::json& payload) override {
        FakeApp::emit(event, payload);
        if (event != "ffmpeg-job-progress") return;
        std::error_code ec;
        bool exists = !watched.empty() && std::filesystem::exists(watched, ec);
        std::lock_guard lock(mutex_);
        progress_.push_back({payload.at("progress").get<double>(), exists});
    }

    Answer call(const std::string& name, nlohmann::json args) {
        return testing::call(dispatcher, *this, name, std::move(args));
    }

    std::vector<SentProgress> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }

    std::shared_ptr<FfmpegJobState> jobs = std::make_shared<FfmpegJobState>();
    Dispatcher dispatcher;
    std::filesystem::path watched;  // set before a call

private:
    mutable std::mutex mutex_;
    std::vector<SentProgress> progress_;
};

// The answer's AppError, or a failure naming what came instead.
inline AppError answered_error(const Answer& answer) {
    if (answer) {
        ADD_FAILURE() << "expected a failure, got " << answer->dump();
        return AppError::internal("test: answered success");
    }
    if (auto* e = std::get_if<AppError>(&answer.error())) return *e;
    ADD_FAILURE() << "expected an AppError, got the text " << std::get<std::string>(answer.error());
    return AppError::internal("test: text rejection");
}

// Reports rise from 0 to at most 0.99 while nothing is at the watched path yet, then exactly
// one 1.0 comes last, sent once the output was in place.
inline void expect_progress_completes(const std::vector<SentProgress>& sent) {
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().progress, 1.0);
    EXPECT_TRUE(sent.back().watched_path_existed) << "the final report came before the output was in place";
    double previous = 0;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        EXPECT_GE(sent[i].progress, previous) << "report " << i;
        EXPECT_LE(sent[i].progress, 0.99) << "report " << i;
        EXPECT_FALSE(sent[i].watched_path_existed) << "report " << i << " came after the output appeared";
        previous = sent[i].progress;
    }
}

}  // namespace kelvoro::testing
