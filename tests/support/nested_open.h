// Test helpers for checking that a media reader opens nothing but the file it was given: text
// playlists and lists that name other files, a TCP listener on the loopback address that counts
// who connects, a watch that tells whether a file was opened, and a bound on a call that could
// hang. Each object is used by the test thread that made it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace test_support {

// Writes at `path` a finished media playlist whose one segment is `entry` (a URL or a path):
// a demuxer that follows playlists opens that entry.
void write_playlist(const std::filesystem::path& path, const std::string& entry);

// A kind of file that lists other files or addresses, and how to write one at `path` naming the
// file `entry`.
struct ListKind {
    const char* what;
    std::function<void(const std::filesystem::path& path, const std::filesystem::path& entry)> write;
};

// The lists a person may be given under a video's name: a list of files to play in turn that
// names its entry by its bare name (a file beside it), a finished playlist naming the entry's
// absolute path, a live playlist (no end mark, one segment of 100000 s) and a live manifest
// (type "dynamic"), both naming the absolute path too.
std::vector<ListKind> lists_naming_other_files();

// Fails the running test and ends the process at once: for a call that did not return within
// its bound, which nothing can end and nothing may wait for.
[[noreturn]] void end_hung_test(const std::string& what, std::chrono::seconds bound);

// Runs `work` on a thread of its own and answers its result; a call still running after `bound`
// (a generous test timeout, not a measure of speed) ends the test process (end_hung_test).
template <class Work>
std::invoke_result_t<Work&> returns_within(const std::string& what, std::chrono::seconds bound, Work work) {
    std::packaged_task<std::invoke_result_t<Work&>()> task(std::move(work));
    auto result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(bound) != std::future_status::ready) end_hung_test(what, bound);
    runner.join();
    return result.get();
}

// A listening TCP socket on 127.0.0.1 at a free port. A thread of its own accepts each
// connection, counts it and closes it at once, so that a client gets its end instead of waiting
// for an answer. The destructor stops and joins that thread.
class ConnectionCounter {
public:
    ConnectionCounter();
    ~ConnectionCounter();
    ConnectionCounter(const ConnectionCounter&) = delete;
    ConnectionCounter& operator=(const ConnectionCounter&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/<name>".
    std::string url(const std::string& name) const;
    // Connections made so far, those still waiting to be accepted included.
    std::size_t connections();

private:
    void accept_waiting();
    void serve();

    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written to stop the thread
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

// Whether a file was opened or read since the watch began (inotify: the event is queued by the
// open call itself, so it has been seen once that call has returned).
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& path);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // True when any open or read of the file happened since the watch began or the last call.
    bool opened();

private:
    int inotify_ = -1;
};

}  // namespace test_support
