#include "support/fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace test_support {

// Holds an exclusive lock on the fixture folder while it lives, so that test programs running
// side by side make each fixture once: a second maker's file, renamed over the first while a
// test reads it, could differ from it (an encoder's output is not the same from run to run).
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

fs::path fixture(const std::string& name) {
    fs::path dir = KELVORO_FIXTURE_DIR;
    fs::path target = dir / name;
    if (fs::exists(target)) return target;
    fs::create_directories(dir);
    const FolderLock lock(dir);
    if (fs::exists(target)) return target;  // made meanwhile by another test program
    auto ext = fs::path(name).extension().string();
    fs::path temp = dir / (".tmp-" + std::to_string(getpid()) + "-" + name);
    // The maker runs with the system's search path even when a test has emptied PATH.
    std::string cmd = std::string("PATH=/usr/local/bin:/usr/bin:/bin /bin/bash '") + KELVORO_MAKE_FIXTURE + "' '" +
                      name + "' '" + temp.string() + "'";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(temp)) {
        fs::remove(temp);
        throw std::runtime_error("could not generate fixture " + name);
    }
    fs::rename(temp, target);
    return target;
}

std::vector<std::uint8_t> ffmpeg_first_frame(const fs::path& clip, const std::string& pix_fmt) {
    return command_output("ffmpeg -nostdin -loglevel error -i '" + clip.string() + "' -frames:v 1 -pix_fmt " + pix_fmt +
                          " -f rawvideo -");
}

std::vector<std::uint8_t> command_output(const std::string& command) {
    std::vector<std::uint8_t> bytes;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return bytes;
    std::uint8_t buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    if (::pclose(pipe) != 0) bytes.clear();
    return bytes;
}

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "kelvoro-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedPath::ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

std::vector<int> child_pids() {
    std::vector<int> pids;
    // Children of every thread of this process.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        if (!n.empty() && n[0] == '.') names.push_back(n);
    }
    return names;
}

}  // namespace test_support
