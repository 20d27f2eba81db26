// One tab's preview job registry: its running preview transcodes, the proxy files it keeps
// (each with its lock held, so no other instance's sweep deletes it) and its preview session
// number. Every clean-up is split in two: a quick step under the registry's lock marks the
// jobs cancelled and takes out their processes and files (`PendingCleanup`), and
// `finish_stop`, run later with no lock held, kills, reaps and deletes. Any thread; the lock
// is never held across a kill, a wait or a deletion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "video/child_process.h"
#include "video/preview_files.h"

namespace kelvoro {

struct PreviewJob {
    std::filesystem::path path;        // the job's temporary proxy file
    std::optional<ChildProcess> child;  // absent before it starts and once taken
    std::uint64_t id = 0;
    bool cancelled = false;
};

struct StopTarget {
    std::filesystem::path path;
    std::optional<ChildProcess> child;
};

struct PreviewJobState {
    std::vector<PreviewJob> jobs;  // in reservation order
    std::vector<HeldPreviewFile> kept_files;
    std::uint64_t session = 0;
    std::uint64_t next_id = 0;

    // Marks every job cancelled and takes its child out; only with the lock held.
    std::vector<StopTarget> take_stop_targets();
};

// The slow half of a clean-up: processes to kill and reap, files to delete (their locks are
// given back once they are gone). Move-only.
// Hand it to `finish_stop`; one dropped with work still in it does that work itself, so no
// process is ever left running.
class PendingCleanup {
public:
    PendingCleanup() = default;
    PendingCleanup(std::vector<StopTarget> targets, std::vector<HeldPreviewFile> files)
        : targets_(std::move(targets)), files_(std::move(files)) {}
    PendingCleanup(PendingCleanup&&) noexcept = default;
    PendingCleanup& operator=(PendingCleanup&& other) noexcept;
    PendingCleanup(const PendingCleanup&) = delete;
    PendingCleanup& operator=(const PendingCleanup&) = delete;
    ~PendingCleanup() { run(); }

    bool empty() const { return targets_.empty() && files_.empty(); }
    std::size_t process_count() const;

private:
    friend void finish_stop(PendingCleanup cleanup);
    void run() noexcept;

    std::vector<StopTarget> targets_;
    std::vector<HeldPreviewFile> files_;
};

// Kills and reaps every process of the clean-up and deletes its files; blocks while the
// processes are reaped. Call it with no lock held.
void finish_stop(PendingCleanup cleanup);

// Deletes the file at `path` if something is there; every error is ignored.
void remove_proxy_file(const std::filesystem::path& path);

class PreviewJobGuard;

class PreviewJobHandle {
public:
    // Reserves one preview job of session `generation`: creates its empty proxy file
    // ("kelvoro-preview-XXXXXX.mp4" in this user's preview folder in the system temporary
    // folder, exclusively, its lock held by the guard) and lists the job. "previewCancelled"
    // when `generation` is not (or no longer) the session, with no file left behind;
    // "previewProxyFailed" with the reason when the preview folder is not safe to use;
    // "internal" when the file cannot be created.
    // Blocks on the file system (the preview folder and its hold): a blocking lane's work.
    static AppResult<PreviewJobGuard> reserve(const std::shared_ptr<PreviewJobHandle>& handle,
                                              std::uint64_t generation);

    // Raises the session number and takes out everything of the old session.
    std::pair<std::uint64_t, PendingCleanup> begin_session_split();
    // The same for a closing tab, handing back only the clean-up.
    PendingCleanup cleanup_all_split();
    // The same, finished at once on this thread (the page's end, exit): a request of the ended
    // session reserves nothing afterwards.
    void cleanup_all();
    // Raises the session number and takes nothing out: requests of the old session are refused
    // from now on, and its work goes with the next clean-up.
    void end_session();

    std::uint64_t session() const;

    // Runs `f` on the state with the lock held, for the preview transcode's bookkeeping;
    // `f` must not kill, wait or delete.
    template <class F>
    auto with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

private:
    PendingCleanup take_everything();

    mutable std::mutex mutex_;
    PreviewJobState state_;
};

// One reserved preview job: its proxy file with the file's lock, and its entry in the tab's
// registry. Move-only; owned by the one task that runs the transcode. Released on every path
// (its destruction): the job leaves the registry, a child still attached is killed and
// reaped, and an uncommitted proxy file is deleted before its lock is given back. Never hold
// a registry lock while dropping one.
class PreviewJobGuard {
public:
    PreviewJobGuard(PreviewJobGuard&& other) noexcept;
    PreviewJobGuard& operator=(PreviewJobGuard&& other) noexcept;
    PreviewJobGuard(const PreviewJobGuard&) = delete;
    PreviewJobGuard& operator=(const PreviewJobGuard&) = delete;
    ~PreviewJobGuard() { release(); }

    // True when the job is no longer listed or a clean-up marked it cancelled.
    bool is_cancelled() const;

    // Stores the started child with the job. When the job may no longer run, the child comes
    // back unchanged for the caller to kill.
    std::optional<ChildProcess> attach_child(ChildProcess child);
    // Takes the child back to wait for it; none when a clean-up took it.
    std::optional<ChildProcess> take_child();

    // Keeps the finished file, with its lock, among the session's kept files and answers its
    // path; "previewCancelled" for a cancelled job, "previewProxyFailed" when no regular file
    // is there. Consumes the guard: it is released whatever the outcome.
    AppResult<std::filesystem::path> commit() &&;

    const std::filesystem::path& path() const { return file_.path; }
    std::uint64_t id() const { return id_; }

private:
    friend class PreviewJobHandle;
    PreviewJobGuard(HeldPreviewFile file, std::shared_ptr<PreviewJobHandle> handle, std::uint64_t id)
        : file_(std::move(file)), handle_(std::move(handle)), id_(id) {}
    void release() noexcept;

    HeldPreviewFile file_;
    std::shared_ptr<PreviewJobHandle> handle_;  // null once released or moved from
    std::uint64_t id_ = 0;
    bool committed_ = false;
};

}  // namespace kelvoro
