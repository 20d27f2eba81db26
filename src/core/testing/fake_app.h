// A stand-in for the shell in tests: records events with the page they were sent to, runs
// main-thread work on a thread of its own, and has its own runtime and state registry. Its page
// is 1 until the test ends it. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/dispatcher.h"

namespace kelvoro::testing {

class FakeApp : public AppHandle {
public:
    explicit FakeApp(std::filesystem::path resource_dir = {}) : resource_dir_(std::move(resource_dir)) {
        main_ = std::thread([this] { main_loop(); });
    }
    ~FakeApp() override {
        runtime_.shutdown();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        main_.join();
    }

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        emit_to_page(current_page(), event, payload);
    }
    std::uint64_t current_page() const override { return page_.load(); }
    void emit_to_page(std::uint64_t page, std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
        event_pages_.push_back(page);
    }
    // The page ended: messages from now on belong to the next one.
    void end_page() { page_.fetch_add(1); }
    common::Expected<std::filesystem::path, std::string> resolve_resource(std::string_view relative) override {
        if (resource_dir_.empty()) return common::unexpected(std::string("no resource folder"));
        return resource_dir_ / relative;
    }
    void post_to_main(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            main_work_.push_back(std::move(work));
        }
        cv_.notify_all();
    }
    StateRegistry& states() override { return states_; }
    Runtime& runtime() override { return runtime_; }

    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events sent to `page`, in order.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_to(std::uint64_t page) const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (event_pages_[i] == page) sent.push_back(events_[i]);
        return sent;
    }
    std::thread::id main_thread_id() const { return main_.get_id(); }

private:
    void main_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !main_work_.empty(); });
            if (main_work_.empty()) return;
            auto work = std::move(main_work_.front());
            main_work_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::filesystem::path resource_dir_;
    StateRegistry states_;
    Runtime runtime_{2, 8};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> main_work_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
    std::vector<std::uint64_t> event_pages_;  // the page each of `events_` was sent to
    std::atomic<std::uint64_t> page_{1};
    bool stopping_ = false;
    std::thread main_;
};

// Captures the one answer of a call.
class CapturingResponder : public Responder {
public:
    void respond(Answer answer) override { promise_.set_value(std::move(answer)); }
    Answer wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto f = promise_.get_future();
        if (f.wait_for(limit) != std::future_status::ready) return reject_text("test: no answer in time");
        return f.get();
    }

private:
    std::promise<Answer> promise_;
};

// Dispatches one call and waits for its answer; an unknown command answers the shell's text.
inline Answer call(const Dispatcher& d, AppHandle& app, const std::string& name, nlohmann::json args) {
    auto responder = std::make_shared<CapturingResponder>();
    if (!d.dispatch(name, std::move(args), responder, app)) return reject_text(unknown_command_text(name));
    return responder->wait();
}

}  // namespace kelvoro::testing
