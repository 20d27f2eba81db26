// Test helpers for checking that a media reader opens nothing but the file it was given: a text
// playlist that names one entry, a TCP listener on the loopback address that counts who
// connects, and a watch that tells whether a file was opened. Each object is used by the test
// thread that made it.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace test_support {

// Writes at `path` a finished media playlist whose one segment is `entry` (a URL or a path):
// a demuxer that follows playlists opens that entry.
void write_playlist(const std::filesystem::path& path, const std::string& entry);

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
