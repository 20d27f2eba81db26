// The reservation of one preview job in a tab's registry and its proxy file.
#include <algorithm>

#include "video/job_slot.h"
#include "video/preview_files.h"
#include "video/preview_registry.h"

namespace fs = std::filesystem;

namespace kelvoro {

namespace {

// The pointer leads into `state.jobs` and can dangle once that list changes, so callers use it
// within the same with_state call. Null means that the job has been taken off the list.
PreviewJob* find_job(PreviewJobState& state, std::uint64_t id) {
    auto it = std::find_if(state.jobs.begin(), state.jobs.end(), [id](const PreviewJob& j) { return j.id == id; });
    return it == state.jobs.end() ? nullptr : &*it;
}

}  // namespace

AppResult<PreviewJobGuard> PreviewJobHandle::reserve(const std::shared_ptr<PreviewJobHandle>& handle,
                                                     std::uint64_t generation) {
    // A first look that spares a stale request the work on disk; the check that counts is made
    // again below.
    if (handle->session() != generation) return fail(ErrorCode::PreviewCancelled);

    auto folder = proxy_folder();
    if (!folder) return fail(AppError(ErrorCode::PreviewProxyFailed).with_detail(std::move(folder).error()));
    auto created = create_preview_file(*folder);
    if (!created) return fail(AppError::internal("could not create the temporary file: " + created.error()));

    // Making the folder and file can take a while, and the session may have moved on meanwhile.
    // Comparing it in the same step that adds the job keeps a job of an old session off the list.
    std::optional<std::uint64_t> id = handle->with_state([&](PreviewJobState& s) -> std::optional<std::uint64_t> {
        if (s.session != generation) return std::nullopt;
        s.next_id += 1;
        s.jobs.push_back(PreviewJob{created->path, std::nullopt, s.next_id, false});
        return s.next_id;
    });
    if (!id) {
        // No guard exists yet to clean up, so the file is deleted here, while `created` still
        // holds its lock.
        remove_proxy_file(created->path);
        return fail(ErrorCode::PreviewCancelled);
    }
    return PreviewJobGuard(std::move(*created), handle, *id);
}

// Moving the shared pointer leaves `other` with a null handle, which makes its release() do
// nothing, so one guard alone answers for the job and the file.
PreviewJobGuard::PreviewJobGuard(PreviewJobGuard&& other) noexcept
    : file_(std::move(other.file_)),
      handle_(std::move(other.handle_)),
      id_(other.id_),
      committed_(other.committed_) {}

PreviewJobGuard& PreviewJobGuard::operator=(PreviewJobGuard&& other) noexcept {
    if (this != &other) {
        // The job held so far is ended before the new one is taken over; without the self check,
        // this would delete the guard's own file.
        release();
        file_ = std::move(other.file_);
        handle_ = std::move(other.handle_);
        id_ = other.id_;
        committed_ = other.committed_;
    }
    return *this;
}

bool PreviewJobGuard::is_cancelled() const {
    if (!handle_) return true;
    return handle_->with_state([&](PreviewJobState& s) {
        const PreviewJob* job = find_job(s, id_);
        return !job || job->cancelled;
    });
}

std::optional<ChildProcess> PreviewJobGuard::attach_child(ChildProcess child) {
    // A process that comes back was not registered and still belongs to the caller; an empty
    // result means that the job now owns it.
    if (!handle_) return child;
    return handle_->with_state([&](PreviewJobState& s) -> std::optional<ChildProcess> {
        PreviewJob* job = find_job(s, id_);
        if (!job || job->cancelled) return std::move(child);
        job->child = std::move(child);
        return std::nullopt;
    });
}

std::optional<ChildProcess> PreviewJobGuard::take_child() {
    if (!handle_) return std::nullopt;
    return handle_->with_state([&](PreviewJobState& s) -> std::optional<ChildProcess> {
        PreviewJob* job = find_job(s, id_);
        if (!job) return std::nullopt;
        // The entry is left without a child, so a later release() finds nothing to kill.
        return std::exchange(job->child, std::nullopt);
    });
}

AppResult<fs::path> PreviewJobGuard::commit() && {
    PreviewJobGuard guard = std::move(*this);  // released as this returns, whatever the outcome
    if (!guard.handle_) return fail(ErrorCode::PreviewCancelled);
    auto kept = guard.handle_->with_state([&](PreviewJobState& s) -> AppStatus {
        const PreviewJob* job = find_job(s, guard.id_);
        if (!job || job->cancelled) return fail(ErrorCode::PreviewCancelled);
        std::error_code ec;
        if (!fs::is_regular_file(guard.file_.path, ec)) return fail(ErrorCode::PreviewProxyFailed);
        // The lock moves to the kept list, but the path is copied because it is still returned
        // below. On the failures above, the lock stays with the guard until release() has deleted
        // the file.
        s.kept_files.push_back(HeldPreviewFile{guard.file_.path, std::move(guard.file_.hold)});
        return common::Unit{};
    });
    if (!kept) return fail(std::move(kept).error());
    // Set before the guard goes, or its release would delete the file just kept.
    guard.committed_ = true;
    return guard.file_.path;
}

void PreviewJobGuard::release() noexcept {
    if (!handle_) return;
    // The child is taken and the entry removed in one step, so no other user of the state can find
    // the job half ended.
    std::optional<ChildProcess> child = handle_->with_state([&](PreviewJobState& s) {
        std::optional<ChildProcess> taken;
        if (PreviewJob* job = find_job(s, id_)) taken = std::exchange(job->child, std::nullopt);
        std::erase_if(s.jobs, [&](const PreviewJob& j) { return j.id == id_; });
        return taken;
    });
    // A second release() now returns at once.
    handle_.reset();
    // The process is killed before its output file is deleted, and the lock goes last, so the file
    // stays held until then.
    kill_child(std::move(child));
    if (!committed_) remove_proxy_file(file_.path);
    file_.hold.reset();
}

}  // namespace kelvoro
