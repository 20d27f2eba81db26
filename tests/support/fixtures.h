// Test helpers: generated media clips (made once per build folder by make-fixture) and
// checks that a test left no child process behind. Any test thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Path of the named clip, generating it with the real ffmpeg on first use. Safe to call from
// parallel test processes: the clip is written to a temporary name and renamed into place.
std::filesystem::path fixture(const std::string& name);

// What a shell command writes to its standard output; empty when it fails.
std::vector<std::uint8_t> command_output(const std::string& command);

// The first video frame of `clip` as the ffmpeg program decodes and converts it to the packed
// pixel format `pix_fmt` ("rgba", "gray", ...); empty when ffmpeg fails.
std::vector<std::uint8_t> ffmpeg_first_frame(const std::filesystem::path& clip, const std::string& pix_fmt);

// A fresh empty folder under the system temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// PATH replaced for one test; the old value comes back with the destructor.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string old_;
};

// Process ids of this process's live (not yet reaped) children, zombies included.
std::vector<int> child_pids();

// Files in `dir` whose names start with '.'.
std::vector<std::string> hidden_entries(const std::filesystem::path& dir);

}  // namespace test_support
