/*
 * Keeps a single job slot and ties a job's child process and unfinished output to the lifetime of
 * its guard. A job goes through `reserve`, `attach_child`, `take_child` and `commit`, and the
 * guard's release cleans up whatever is left. The runner and cancelling threads meet in the
 * handle's `active_`, guarded by its mutex. Whoever moves the child out of it under the lock must
 * reap it, so two threads never wait for the same process. Kills, waits and deletions happen after
 * the lock is dropped.
 */
#include "video/job_slot.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "common/os_error.h"
#include "video/paths.h"
#include "video/text_parse.h"

namespace fs = std::filesystem;

namespace kelvoro {

namespace {

std::string random_alphanumerics(std::size_t count) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive, hence the minus one. The engine is per thread, so no lock is
    // needed.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += kAlphabet[pick(engine)];
    return out;
}

std::uint64_t nanoseconds_since_epoch() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

// Creates ".kelvoro-frames-XXXXXX" in `parent`, drawing a new name while one exists.
common::Expected<fs::path, std::string> make_frames_folder(const fs::path& parent) {
    constexpr int kAttempts = 100;
    // Starting from EEXIST lets the loop run the first time; after that only a name collision
    // draws again, and any other error ends it at once. `mkdir` both tests and claims the name, so
    // no separate check is needed.
    int err = EEXIST;
    for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
        fs::path candidate = parent / (".kelvoro-frames-" + random_alphanumerics(6));
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        err = errno;
    }
    return common::unexpected(common::os_error_text(err));
}

// Whether anything, a dangling link included, is at `p`; the error is the system's text for
// a look-up that failed other than "not found".
common::Expected<bool, std::string> something_at(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return common::unexpected(common::os_error_text(errno));
}

// `c_str()` hands the system a path that stops at the first NUL, so such a path would name a
// different entry.
bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// Reached from the guard's destructor, so file-system errors go into `ec` and are dropped.
void delete_output(const fs::path& partial, bool is_dir) {
    std::error_code ec;
    if (!fs::exists(partial, ec)) return;
    if (is_dir) {
        fs::remove_all(partial, ec);
    } else {
        fs::remove(partial, ec);
    }
}

}  // namespace

// The wait blocks until the process is gone, so call this without holding the slot's lock.
void kill_child(std::optional<ChildProcess> child) {
    if (!child) return;
    child->kill();
    (void)child->wait();
    child->close_pipes();
}

std::optional<std::string> partial_file_name(const fs::path& final_path, std::uint64_t pid, std::uint64_t nanoseconds) {
    auto name = final_name(final_path);
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    auto stem = file_stem(final_path).value_or(*name);
    auto extension = name_extension(*name);
    // "clip.mp4" with pid 42 and time 7 gives ".clip.kelvoro-42-7.part.mp4". The extension stays
    // last because ffmpeg chooses the output format from it.
    std::string partial = "." + stem + ".kelvoro-" + std::to_string(pid) + "-" + std::to_string(nanoseconds) + ".part";
    if (extension) partial += "." + *extension;
    return partial;
}

AppResult<FfmpegJobGuard> FfmpegJobHandle::reserve(const std::shared_ptr<FfmpegJobHandle>& handle,
                                                   std::uint64_t request_id, fs::path final_path, bool is_dir) {
    std::lock_guard lock(handle->mutex_);
    if (handle->active_) return fail(ErrorCode::JobAlreadyRunning);
    // The remembered cancel is used up by the next reservation whatever its id: with 7 remembered,
    // request 7 is refused, while request 8 goes ahead and 7 is forgotten.
    auto pending = std::exchange(handle->pending_cancel_, std::nullopt);
    if (pending == request_id) return fail(ErrorCode::ConversionCancelled);

    const fs::path parent = parent_or_current(final_path);
    fs::path partial;
    if (is_dir) {
        // Refuses before any frame is written; the exclusive rename in `move_into_place` covers a
        // folder that appears later. A file job has no such check, since its commit replaces the
        // destination.
        auto exists = something_at(final_path);
        if (!exists) return fail(AppError::internal("could not check the destination: " + exists.error()));
        if (*exists) return fail(ErrorCode::OutputFolderExists);
        // The folder is created now, whereas a file job only gets a name that the tool creates.
        auto folder = make_frames_folder(parent);
        if (!folder)
            return fail(AppError(ErrorCode::DestinationWriteFailed)
                            .with_detail("could not create the temporary output folder: " + folder.error()));
        partial = std::move(*folder);
    } else {
        auto name = partial_file_name(final_path, static_cast<std::uint64_t>(::getpid()), nanoseconds_since_epoch());
        if (!name) return fail(ErrorCode::InvalidDestinationPath);
        partial = parent / *name;
    }
    handle->active_ = ActiveJob{std::nullopt, request_id, false};
    // Counted apart from `active_`, because a release frees the slot before its deletion is done;
    // a new job can start meanwhile and the count reaches 2.
    ++handle->live_guards_;
    return FfmpegJobGuard(handle, std::move(final_path), std::move(partial), is_dir);
}

// The caller holds `mutex_`. The slot stays occupied, marked cancelled, until the guard is
// released, and the child is handed out to be killed after unlocking.
std::optional<ChildProcess> FfmpegJobHandle::take_active_child_for_cancel() {
    if (!active_) return std::nullopt;
    active_->cancelled = true;
    return std::exchange(active_->child, std::nullopt);
}

void FfmpegJobHandle::cancel(std::uint64_t request_id) {
    std::optional<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        // Only the latest id is remembered. While a job is active, a cancel for another id is
        // ignored and not stored.
        if (!active_) {
            pending_cancel_ = request_id;
        } else if (active_->id == request_id) {
            child = take_active_child_for_cancel();
        }
    }
    // Outside the lock, because the job's own thread needs it for `is_cancelled` while this one
    // waits for the child.
    kill_child(std::move(child));
}

void FfmpegJobHandle::cancel_active() {
    std::optional<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        child = take_active_child_for_cancel();
    }
    kill_child(std::move(child));
}

bool FfmpegJobHandle::wait_for_release(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate is tested first, so with no guards left this returns true without waiting; on
    // a timeout it returns false.
    return released_.wait_for(lock, bound, [&] { return live_guards_ == 0; });
}

bool FfmpegJobHandle::has_active_job() const {
    std::lock_guard lock(mutex_);
    return active_.has_value();
}

std::optional<std::uint64_t> FfmpegJobHandle::pending_cancel() const {
    std::lock_guard lock(mutex_);
    return pending_cancel_;
}

FfmpegJobGuard::FfmpegJobGuard(std::shared_ptr<FfmpegJobHandle> handle, fs::path final_path, fs::path partial_path,
                               bool is_dir)
    : final_path_(std::move(final_path)), partial_path_(std::move(partial_path)), handle_(std::move(handle)),
      is_dir_(is_dir) {}

// Moving empties the other guard's `handle_`, which turns its destructor into a no-op; a
// moved-from guard must not be used for other calls, as they dereference the handle.
FfmpegJobGuard::FfmpegJobGuard(FfmpegJobGuard&& other) noexcept
    : final_path_(std::move(other.final_path_)), partial_path_(std::move(other.partial_path_)),
      handle_(std::move(other.handle_)), is_dir_(other.is_dir_), committed_(other.committed_) {}

FfmpegJobGuard& FfmpegJobGuard::operator=(FfmpegJobGuard&& other) noexcept {
    if (this != &other) {
        // The job held so far is ended first, while its own paths are still here to delete.
        release();
        final_path_ = std::move(other.final_path_);
        partial_path_ = std::move(other.partial_path_);
        handle_ = std::move(other.handle_);
        is_dir_ = other.is_dir_;
        committed_ = other.committed_;
    }
    return *this;
}

FfmpegJobGuard::~FfmpegJobGuard() { release(); }

void FfmpegJobGuard::release() {
    if (!handle_) return;
    // Taking the handle makes a second release do nothing. The local copy is declared before the
    // last lock, so the mutex outlives that lock even if this was the final reference.
    auto handle = std::move(handle_);
    std::optional<FfmpegJobHandle::ActiveJob> job;
    {
        std::lock_guard lock(handle->mutex_);
        job = std::exchange(handle->active_, std::nullopt);
    }
    // The child is stopped before the deletion so that it does not keep writing into what is being
    // removed.
    if (job) kill_child(std::move(job->child));
    if (!committed_) delete_output(partial_path_, is_dir_);
    std::lock_guard lock(handle->mutex_);
    // Comes last, so `wait_for_release` cannot report completion while an output is still being
    // deleted.
    --handle->live_guards_;
    handle->released_.notify_all();
}

std::optional<ChildProcess> FfmpegJobGuard::attach_child(ChildProcess child) {
    std::lock_guard lock(handle_->mutex_);
    auto& active = handle_->active_;
    // The test and the store share one lock: either a cancel finds the stored child, or its flag
    // is seen here.
    if (!active || active->cancelled) return std::optional<ChildProcess>(std::move(child));
    active->child = std::move(child);
    return std::nullopt;
}

std::optional<ChildProcess> FfmpegJobGuard::take_child() {
    std::lock_guard lock(handle_->mutex_);
    auto& active = handle_->active_;
    if (!active) return std::nullopt;
    return std::exchange(active->child, std::nullopt);
}

bool FfmpegJobGuard::is_cancelled() const {
    std::lock_guard lock(handle_->mutex_);
    return !handle_->active_ || handle_->active_->cancelled;
}

AppStatus FfmpegJobGuard::commit() {
    // Held through the rename, so a cancel either arrives first and prevents the move, or waits
    // and finds the output already in place.
    std::lock_guard lock(handle_->mutex_);
    if (!handle_->active_ || handle_->active_->cancelled) return fail(ErrorCode::ConversionCancelled);
    auto moved = move_into_place();
    // Tells `release` to leave the paths alone; after a failed move it stays false and the partial
    // output is deleted.
    if (moved) committed_ = true;
    return moved;
}

AppStatus FfmpegJobGuard::move_into_place() {
    std::error_code ec;
    if (!is_dir_) {
        if (!fs::is_regular_file(partial_path_, ec)) return fail(ErrorCode::ConvertOutputMissing);
        // Both names lie in the same folder, so the rename replaces an existing file in one step
        // without copying.
        if (::rename(partial_path_.c_str(), final_path_.c_str()) != 0)
            return fail(AppError(ErrorCode::DestinationWriteFailed).with_detail("rename failed: " + common::os_error_text(errno)));
        return common::Unit{};
    }
    if (!fs::is_directory(partial_path_, ec)) return fail(ErrorCode::SequenceOutputMissing);
    fs::directory_iterator listing(partial_path_, ec);
    // An empty folder counts as missing output, even though the tool exited successfully.
    if (ec || listing == fs::directory_iterator()) return fail(ErrorCode::SequenceOutputMissing);
    // An exclusive rename: it fails when anything is at the destination. A file system that
    // refuses the flag fails the commit rather than risking a replacement.
    int err = EINVAL;
    // With a NUL in either path the rename is skipped and EINVAL stands as the reported error.
    if (!holds_nul(partial_path_) && !holds_nul(final_path_)) {
        err = ::renameat2(AT_FDCWD, partial_path_.c_str(), AT_FDCWD, final_path_.c_str(), RENAME_NOREPLACE) == 0
                  ? 0
                  : errno;
    }
    if (err == 0) return common::Unit{};
    if (err == EEXIST) return fail(ErrorCode::OutputFolderExists);
    return fail(AppError(ErrorCode::DestinationWriteFailed).with_detail("rename failed: " + common::os_error_text(err)));
}

asio::awaitable<Answer> cancel_conversion_command(Args args, AppHandle& app) {
    auto id = args.arg<std::uint64_t>("requestId");
    if (!id) co_return reject_text(id.error());
    auto state = injected_state<FfmpegJobState>(app, args.command(), "state");
    if (!state) co_return reject_text(state.error());
    // The closure owns a share of the handle and a copy of the id, so it depends on nothing in the
    // coroutine while it runs on the pool.
    auto job = [handle = (*state)->handle, request = *id] { handle->cancel(request); };
    auto done = co_await app.runtime().blocking(std::move(job));
    if (!done) co_return reject(AppError::internal("cancel_conversion task failed: " + done.error()));
    co_return nlohmann::json(nullptr);
}

}  // namespace kelvoro
