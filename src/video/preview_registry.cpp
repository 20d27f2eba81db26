/*
 * Stops a tab's preview work in two phases. With the mutex held, `take_everything` moves the child
 * handles and kept files out of the state; later, `run` kills each child and then deletes its
 * file. The job entries themselves stay listed, marked cancelled.
 */
#include "video/preview_registry.h"

#include "video/job_slot.h"

namespace fs = std::filesystem;

namespace kelvoro {

std::vector<StopTarget> PreviewJobState::take_stop_targets() {
    std::vector<StopTarget> targets;
    targets.reserve(jobs.size());
    for (auto& job : jobs) {
        job.cancelled = true;
        // The path is copied because the entry stays listed; a second clean-up yields the same
        // path without a child, and `remove_proxy_file` accepts a missing file.
        targets.push_back(StopTarget{job.path, std::exchange(job.child, std::nullopt)});
    }
    return targets;
}

PendingCleanup& PendingCleanup::operator=(PendingCleanup&& other) noexcept {
    if (this != &other) {
        // Finishes the work already held, whose files would otherwise stay on disk.
        run();
        targets_ = std::move(other.targets_);
        files_ = std::move(other.files_);
    }
    return *this;
}

std::size_t PendingCleanup::process_count() const {
    std::size_t n = 0;
    for (const auto& t : targets_) n += t.child.has_value();
    return n;
}

void PendingCleanup::run() noexcept {
    for (auto& target : targets_) {
        // Killed first, so the process cannot write to a file being deleted.
        kill_child(std::exchange(target.child, std::nullopt));
        remove_proxy_file(target.path);
    }
    for (const auto& file : files_) remove_proxy_file(file.path);
    targets_.clear();
    files_.clear();  // the locks go after their files
}

void finish_stop(PendingCleanup cleanup) { cleanup.run(); }

void remove_proxy_file(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) fs::remove(path, ec);
}

PendingCleanup PreviewJobHandle::take_everything() {
    // Takes no lock itself: both callers already hold the non-recursive `mutex_`.
    return PendingCleanup(state_.take_stop_targets(), std::exchange(state_.kept_files, {}));
}

std::pair<std::uint64_t, PendingCleanup> PreviewJobHandle::begin_session_split() {
    std::lock_guard lock(mutex_);
    state_.session += 1;
    return {state_.session, take_everything()};
}

PendingCleanup PreviewJobHandle::cleanup_all_split() {
    std::lock_guard lock(mutex_);
    state_.session += 1;
    return take_everything();
}

void PreviewJobHandle::cleanup_all() { finish_stop(cleanup_all_split()); }

void PreviewJobHandle::end_session() {
    std::lock_guard lock(mutex_);
    state_.session += 1;
}

std::uint64_t PreviewJobHandle::session() const {
    std::lock_guard lock(mutex_);
    return state_.session;
}

}  // namespace kelvoro
