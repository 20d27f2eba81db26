#include "video/preview_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

}  // namespace

bool is_preview_file_name(std::string_view name) {
    if (name.size() != kPrefix.size() + kRandomLength + kSuffix.size()) return false;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (char c : name.substr(kPrefix.size(), kRandomLength))
        if (!is_ascii_alnum(c)) return false;
    return true;
}

common::Expected<fs::path, std::string> create_preview_file(const fs::path& folder) {
    // mkostemps draws the six characters from A-Z, a-z and 0-9, creates the file with O_EXCL
    // and draws again on a clash; the descriptor is close-on-exec so no child inherits it.
    std::string name = (folder / (std::string(kPrefix) + std::string(kRandomLength, 'X') + std::string(kSuffix))).string();
    const int fd = ::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
    if (fd < 0) return common::unexpected(common::os_error_text(errno));
    ::close(fd);
    return fs::path(name);
}

std::size_t remove_stale_preview_files(const fs::path& folder, fs::file_time_type before) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        if (!is_preview_file_name(entry.path().filename().string())) continue;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
        const auto written = entry.last_write_time(entry_ec);
        if (entry_ec || written >= before) continue;
        if (fs::remove(entry.path(), entry_ec)) ++removed;
    }
    return removed;
}

PreviewFolderLock PreviewFolderLock::acquire(const fs::path& folder) {
    PreviewFolderLock lock;
    const auto started = fs::file_time_type::clock::now();
    lock.fd_ = Fd(::open((folder / kLockName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.fd_.valid()) return lock;
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        lock.removed_ = remove_stale_preview_files(folder, started);
        lock.swept_ = true;
    }
    if (!take_shared(lock.fd_.get())) lock.fd_.reset();
    return lock;
}

}  // namespace kelvoro
