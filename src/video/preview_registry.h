// One tab's preview job registry: its running preview transcodes, the proxy files it keeps
// and its preview session number. Every clean-up is split in two: a quick step under the
// registry's lock marks the jobs cancelled and takes out their processes and files
// (`PendingCleanup`), and `finish_stop`, run later with no lock held, kills, reaps and
// deletes. Any thread; the lock is never held across a kill, a wait or a deletion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "video/child_process.h"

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
    std::vector<std::filesystem::path> kept_files;
    std::uint64_t session = 0;
    std::uint64_t next_id = 0;

    // Marks every job cancelled and takes its child out; only with the lock held.
    std::vector<StopTarget> take_stop_targets();
};

// The slow half of a clean-up: processes to kill and reap, files to delete. Move-only.
// Hand it to `finish_stop`; one dropped with work still in it does that work itself, so no
// process is ever left running.
class PendingCleanup {
public:
    PendingCleanup() = default;
    PendingCleanup(std::vector<StopTarget> targets, std::vector<std::filesystem::path> files)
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
    std::vector<std::filesystem::path> files_;
};

// Kills and reaps every process of the clean-up and deletes its files; blocks while the
// processes are reaped. Call it with no lock held.
void finish_stop(PendingCleanup cleanup);

// Deletes the file at `path` if something is there; every error is ignored.
void remove_proxy_file(const std::filesystem::path& path);

class PreviewJobHandle {
public:
    // Raises the session number and takes out everything of the old session.
    std::pair<std::uint64_t, PendingCleanup> begin_session_split();
    // The same for a closing tab, handing back only the clean-up.
    PendingCleanup cleanup_all_split();
    // Takes out everything, session unchanged, and finishes it at once on this thread (exit).
    void cleanup_all();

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

}  // namespace kelvoro
