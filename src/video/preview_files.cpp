#include "video/preview_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/os_error.h"

namespace fs = std::filesystem;

namespace kelvoro {

namespace {

constexpr std::string_view kPrefix = "kelvoro-preview-";
constexpr std::string_view kSuffix = ".mp4";
constexpr std::size_t kRandomLength = 6;
constexpr const char* kLockName = "kelvoro-preview.lock";

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Another instance converting its exclusive hold into a shared one releases it for a moment;
// a few short tries cover that.
bool take_shared(int fd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the folder that `seen` describes must not hold proxies; none when it may.
std::optional<std::string> unsafe_folder_reason(const struct stat& seen) {
    if (!S_ISDIR(seen.st_mode)) return std::string("it is not a folder");
    if (seen.st_uid != ::geteuid())
        return "it belongs to user " + std::to_string(seen.st_uid) + ", not to user " + std::to_string(::geteuid());
    if ((seen.st_mode & 07777) != 0700) return "its mode is " + octal_mode(seen.st_mode) + ", not 0700";
    return std::nullopt;
}

// When the file that `st` describes was last modified.
fs::file_time_type modified_time(const struct stat& st) {
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// Deletes the proxy file at `path` when it is a regular file (not a link) last modified before
// `before` that no instance keeps: an exclusive lock on it is taken without waiting, on the
// very file the name stands for, and held until the file is deleted. Whether it went.
bool remove_if_stale(const fs::path& path, fs::file_time_type before) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
    if (modified_time(named) >= before) return false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return false;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // kept by a running instance
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::string preview_folder_name() { return "kelvoro-previews-" + std::to_string(::geteuid()); }

common::Status<std::string> ensure_private_folder(const fs::path& folder) {
    auto refused = [&](const std::string& reason) {
        return common::unexpected("the preview folder " + folder.string() + " is not safe to use: " + reason);
    };
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return refused("it cannot be made: " + common::os_error_text(errno));
    struct stat named {};
    if (::lstat(folder.c_str(), &named) != 0) return refused(common::os_error_text(errno));
    if (S_ISLNK(named.st_mode)) return refused("it is a link");
    if (!S_ISDIR(named.st_mode)) return refused("it is not a folder");
    // The checks are made on the opened folder itself, so nothing can be swapped in between.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return refused(common::os_error_text(errno));
    // A folder made just now may have lost bits to the umask; it is ours, so it is set to 0700.
    if (made) (void)::fchmod(fd.get(), 0700);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return refused(common::os_error_text(errno));
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return refused("it was replaced while checked");
    if (auto reason = unsafe_folder_reason(opened)) return refused(*reason);
    return common::Unit{};
}

bool is_preview_file_name(std::string_view name) {
    if (name.size() != kPrefix.size() + kRandomLength + kSuffix.size()) return false;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (char c : name.substr(kPrefix.size(), kRandomLength))
        if (!is_ascii_alnum(c)) return false;
    return true;
}

common::Expected<HeldPreviewFile, std::string> create_preview_file(const fs::path& folder) {
    // A file is no sweep's candidate once it is written after the sweep began; but file times
    // come from a coarser clock, so a sweep running just then may lock and delete a new file
    // before its creator locks it. The creator sees that (its lock refused, or the file gone
    // once locked) and draws another name.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // mkostemps draws the six characters from A-Z, a-z and 0-9, creates the file with
        // O_EXCL and draws again on a clash; the descriptor is close-on-exec so no child
        // inherits it, nor the lock on it.
        std::string name =
            (folder / (std::string(kPrefix) + std::string(kRandomLength, 'X') + std::string(kSuffix))).string();
        Fd fd(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
        if (!fd.valid()) return common::unexpected(common::os_error_text(errno));
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) continue;  // a sweep holds it and deletes it
            const int error = errno;
            (void)::unlink(name.c_str());
            return common::unexpected("cannot lock " + name + ": " + common::os_error_text(error));
        }
        struct stat locked {};
        if (::fstat(fd.get(), &locked) == 0 && locked.st_nlink > 0) return HeldPreviewFile{fs::path(name), std::move(fd)};
    }
    return common::unexpected(std::string("every new file was taken by another instance's sweep"));
}

std::size_t remove_stale_preview_files(const fs::path& folder, fs::file_time_type before) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (is_preview_file_name(path.filename().string()) && remove_if_stale(path, before)) ++removed;
    }
    return removed;
}

PreviewFolderLock PreviewFolderLock::acquire(const fs::path& folder, FolderSweep sweep) {
    PreviewFolderLock lock;
    const auto started = fs::file_time_type::clock::now();
    const fs::path lock_path = folder / kLockName;
    lock.fd_ = Fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.fd_.valid()) {
        lock.error_ = "cannot open " + lock_path.string() + ": " + common::os_error_text(errno);
        return lock;
    }
    if (sweep == FolderSweep::WhenAlone && ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        lock.removed_ = remove_stale_preview_files(folder, started);
        lock.swept_ = true;
    }
    if (!take_shared(lock.fd_.get())) {
        lock.error_ = "cannot take a shared hold on " + lock_path.string();
        lock.fd_.reset();
    }
    return lock;
}

bool PreviewFolderLock::holds_lock_in(const fs::path& folder) const {
    struct stat held {}, named {};
    if (!fd_.valid() || ::fstat(fd_.get(), &held) != 0) return false;
    if (::lstat((folder / kLockName).c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

common::Expected<fs::path, std::string> proxy_folder() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return common::unexpected("no temporary folder: " + ec.message());
    const fs::path folder = temp / preview_folder_name();
    if (auto safe = ensure_private_folder(folder); !safe) return common::unexpected(std::move(safe).error());

    // One hold for the process, on the folder in use; kept until the process ends. Only the
    // first hold on a folder sweeps it: one taken again (its lock file was lost) must leave
    // this run's kept proxies and running transcodes, and other instances' files, alone.
    static std::mutex mutex;
    static fs::path held_folder;
    static PreviewFolderLock hold;
    static std::set<fs::path> folders_held;
    std::lock_guard guard(mutex);
    if (held_folder != folder || !hold.holds_lock_in(folder)) {
        const bool first_hold = folders_held.insert(folder).second;
        hold = PreviewFolderLock::acquire(folder, first_hold ? FolderSweep::WhenAlone : FolderSweep::Never);
        held_folder = folder;
    }
    if (!hold.held()) return common::unexpected("no hold on the preview folder " + folder.string() + ": " + hold.error());
    return folder;
}

}  // namespace kelvoro
