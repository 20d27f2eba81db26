// The single conversion and export slot of the application. `FfmpegJobHandle` reserves it
// for one request id, remembers a cancel that arrives before its job, holds the running
// ffmpeg child so a cancel can kill it, and hands out `FfmpegJobGuard`s: the reservation,
// which knows where the tool writes (a hidden partial file or temporary folder beside the
// destination), moves the output into place in one step and, when dropped, frees the slot,
// kills a child still held and deletes an uncommitted output.
// Any thread: the handle's lock is held across the file-system work of a reservation and a
// commit, never across a kill, a wait or a deletion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/app_error.h"
#include "core/args.h"
#include "core/command.h"
#include "video/child_process.h"

namespace kelvoro {

class FfmpegJobGuard;

class FfmpegJobHandle {
public:
    // Reserves the slot for `request_id` writing to `final_path` (a folder when `is_dir`).
    static AppResult<FfmpegJobGuard> reserve(const std::shared_ptr<FfmpegJobHandle>& handle, std::uint64_t request_id,
                                             std::filesystem::path final_path, bool is_dir);

    // Cancels the job with this id, or remembers the id for the next reservation when no job
    // runs. Blocks until a killed child has been reaped: call it on the blocking pool.
    void cancel(std::uint64_t request_id);

    // Cancels whatever job is active and kills its child; at exit, on the main thread.
    void cancel_active();

    // Waits at most `bound` until every guard has been released, its uncommitted output
    // deleted; true when none is left. At exit, after `cancel_active`.
    bool wait_for_release(std::chrono::milliseconds bound);

    // For checks: whether a job holds the slot, and the remembered cancel.
    bool has_active_job() const;
    std::optional<std::uint64_t> pending_cancel() const;

private:
    friend class FfmpegJobGuard;
    struct ActiveJob {
        std::optional<ChildProcess> child;
        std::uint64_t id = 0;
        bool cancelled = false;
    };
    std::optional<ChildProcess> take_active_child_for_cancel();

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::optional<std::uint64_t> pending_cancel_;
    std::optional<ActiveJob> active_;
    std::size_t live_guards_ = 0;  // guards not yet released, deletion of their output included
};

// One job's hold on the slot. Move-only; owned by the one task that runs the job.
class FfmpegJobGuard {
public:
    FfmpegJobGuard(FfmpegJobGuard&& other) noexcept;
    FfmpegJobGuard& operator=(FfmpegJobGuard&& other) noexcept;
    FfmpegJobGuard(const FfmpegJobGuard&) = delete;
    FfmpegJobGuard& operator=(const FfmpegJobGuard&) = delete;
    ~FfmpegJobGuard();

    // Stores the started child with the job. When the job may no longer run, the child
    // comes back unchanged for the caller to kill.
    std::optional<ChildProcess> attach_child(ChildProcess child);

    // Takes the child back to wait for it; none when a cancel took it (or none was attached).
    std::optional<ChildProcess> take_child();

    // True when the slot is no longer this job's or the job was cancelled.
    bool is_cancelled() const;

    // Moves the output into place: a file replaces an existing one; a folder never does.
    AppStatus commit();

    const std::filesystem::path& final_path() const { return final_path_; }
    const std::filesystem::path& partial_path() const { return partial_path_; }
    bool is_dir() const { return is_dir_; }
    bool committed() const { return committed_; }

private:
    friend class FfmpegJobHandle;
    FfmpegJobGuard(std::shared_ptr<FfmpegJobHandle> handle, std::filesystem::path final_path,
                   std::filesystem::path partial_path, bool is_dir);
    AppStatus move_into_place();
    void release();

    std::filesystem::path final_path_;
    std::filesystem::path partial_path_;
    std::shared_ptr<FfmpegJobHandle> handle_;
    bool is_dir_ = false;
    bool committed_ = false;
};

// The shared state object registered at start-up: the application's one job slot.
struct FfmpegJobState {
    std::shared_ptr<FfmpegJobHandle> handle = std::make_shared<FfmpegJobHandle>();
};

// Kills a child (SIGKILL), reaps it and closes its pipes; errors ignored, none is fine.
void kill_child(std::optional<ChildProcess> child);

// The hidden name a file job writes before the commit: ".{stem}.kelvoro-{pid}-{ns}.part"
// plus ".{extension}" when the destination has one. None when the destination has no
// UTF-8 file name.
std::optional<std::string> partial_file_name(const std::filesystem::path& final_path, std::uint64_t pid,
                                             std::uint64_t nanoseconds);

// Command `cancel_conversion`: `requestId` (u64); answers null.
asio::awaitable<Answer> cancel_conversion_command(Args args, AppHandle& app);

}  // namespace kelvoro
