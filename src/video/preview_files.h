// The preview proxy files: this user's own folder for them inside the system temporary folder
// (made with mode 0700 and checked before every use, so no one else can read, plant or swap
// them), creating one proxy under its unique name, and, at start-up, removing those a crashed
// run left behind. Several instances of the application may run at once, so the sweep runs
// only while no other instance holds the folder's preview lock, an instance writes proxies
// only while it holds that lock itself, and, as the lock file may be lost meanwhile, each
// instance holds a shared lock on every proxy it keeps and the sweep deletes only the files it
// can lock exclusively. Any thread; everything here blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "video/child_process.h"

namespace kelvoro {

// "kelvoro-previews-<uid>": the name of this user's preview folder in the temporary folder.
std::string preview_folder_name();

// Makes `folder` with mode 0700 when it is missing, then checks that it is a real folder (not a
// link) owned by this user with mode 0700. The reason it must not hold proxies otherwise.
common::Status<std::string> ensure_private_folder(const std::filesystem::path& folder);

// Whether `name` is exactly "kelvoro-preview-" + 6 ASCII letters or digits + ".mp4".
bool is_preview_file_name(std::string_view name);

// A proxy file of this instance and the shared lock held on it, on the close-on-exec
// descriptor the file was created with, for as long as the instance keeps the file: no sweep
// deletes it meanwhile. Move-only; dropping it gives the lock back and leaves the file, so
// its owner deletes the file first.
struct HeldPreviewFile {
    std::filesystem::path path;
    Fd hold;
};

// Creates a new empty file of that form in `folder`, exclusively (a clashing name is drawn
// again), and answers it with its lock held; the system's text on failure.
common::Expected<HeldPreviewFile, std::string> create_preview_file(const std::filesystem::path& folder);

// Deletes the regular files of `folder` named as above, last modified before `before` and
// kept by no instance (an exclusive lock on the file is taken without waiting); links,
// folders and every other name are left alone, errors ignored. Answers how many went.
std::size_t remove_stale_preview_files(const std::filesystem::path& folder, std::filesystem::file_time_type before);

// Whether taking a hold may sweep the folder: only the first hold of a run on a folder does
// (start-up); a hold taken again in the same run (its lock file or folder was deleted) never
// sweeps, as the folder may hold this run's live proxies and those of other running instances.
enum class FolderSweep : std::uint8_t { WhenAlone, Never };

// This instance's shared hold on "kelvoro-preview.lock" in a preview folder, kept while the
// instance writes proxies there. At start-up taking it first tries an exclusive hold: when that
// succeeds no other instance holds this lock file, and the files of earlier runs that no
// instance keeps are swept before the hold is shared.
class PreviewFolderLock {
public:
    // Takes the hold, sweeping when alone if `sweep` allows; `swept` tells what happened. Never
    // fails: without a lock file there is no hold and no sweep, and `error` says why.
    static PreviewFolderLock acquire(const std::filesystem::path& folder, FolderSweep sweep = FolderSweep::WhenAlone);

    bool held() const { return fd_.valid(); }
    // Whether the hold is still on the lock file that `folder` holds now (a cleaner of the
    // temporary folder may have deleted the file or the folder meanwhile).
    bool holds_lock_in(const std::filesystem::path& folder) const;
    bool swept() const { return swept_; }
    std::size_t removed() const { return removed_; }
    const std::string& error() const { return error_; }

private:
    Fd fd_;
    bool swept_ = false;
    std::size_t removed_ = 0;
    std::string error_;
};

// The folder this process writes its proxies in: this user's preview folder in the current
// temporary folder, made and checked on every call, and held by this process (the hold is
// taken, and the folder swept when no other instance holds it, on the first call for that
// folder; a hold lost since is taken again without a sweep). The reason no proxy may be
// written otherwise. Any thread; blocks on the file system (up to about a second while
// another instance takes its hold), so never on a command worker.
common::Expected<std::filesystem::path, std::string> proxy_folder();

}  // namespace kelvoro
