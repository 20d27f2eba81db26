/*
 * Writes small text lists that point a media reader at some other file or address, and provides
 * the means to notice when the reader follows them. An entry can be a file under an OpenWatch or,
 * with write_playlist, a ConnectionCounter URL. The counter's thread and the callers of
 * connections() share one non-blocking listener and an atomic count. The watch needs no thread,
 * since the kernel queues its events until opened() drains them. Setup that fails throws
 * std::runtime_error.
 */
#include "support/nested_open.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

void write_playlist(const fs::path& path, const std::string& entry) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" << entry << "\n#EXT-X-ENDLIST\n";
    // A failed open or write only sets the stream's state, so this one test after the flush covers
    // both.
    if (!out.flush()) throw std::runtime_error("could not write the playlist " + path.string());
}

namespace {

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("could not write " + path.string());
}

}  // namespace

std::vector<ListKind> lists_naming_other_files() {
    return {
        {"a list of files naming one beside it",
         [](const fs::path& path, const fs::path& entry) {
             // Only the last path component is written: /tmp/a/clip.mov becomes "file clip.mov",
             // so the entry must lie in the list's own folder.
             write_text(path, "ffconcat version 1.0\nfile " + entry.filename().string() + "\n");
         }},
        {"a playlist naming an absolute path",
         [](const fs::path& path, const fs::path& entry) { write_playlist(path, entry.string()); }},
        {"a live playlist",
         [](const fs::path& path, const fs::path& entry) {
             write_text(path, "#EXTM3U\n#EXT-X-TARGETDURATION:100000\n#EXTINF:100000,\n" + entry.string() + "\n");
         }},
        {"a live manifest",
         [](const fs::path& path, const fs::path& entry) {
             // Neither template holds a $Number$ part, so each segment number resolves to the same
             // entry. The path goes into the XML unescaped and must not contain & or a double
             // quote.
             write_text(path,
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                        "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                        "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" type=\"dynamic\" "
                        "availabilityStartTime=\"1970-01-01T00:00:00Z\" minimumUpdatePeriod=\"PT100000S\" "
                        "minBufferTime=\"PT2S\">\n"
                        " <Period id=\"0\" start=\"PT0S\">\n"
                        "  <AdaptationSet mimeType=\"video/mp4\" contentType=\"video\">\n"
                        "   <Representation id=\"0\" bandwidth=\"100000\" codecs=\"avc1.64000a\">\n"
                        "    <SegmentTemplate timescale=\"1\" duration=\"100000\" startNumber=\"1\" "
                        "initialization=\"" + entry.string() + "\" media=\"" + entry.string() + "\"/>\n"
                        "   </Representation>\n"
                        "  </AdaptationSet>\n"
                        " </Period>\n"
                        "</MPD>\n");
         }},
    };
}

void end_hung_test(const std::string& what, std::chrono::seconds bound) {
    ADD_FAILURE() << what << ": still running after " << bound.count() << " s; ending the test process";
    // _Exit runs no destructors or exit handlers, so buffered output is flushed by hand. Unwinding
    // instead would destroy the joinable thread in returns_within and call std::terminate.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

ConnectionCounter::ConnectionCounter() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so bind picks a free one and getsockname reads it back. pipe2
    // comes last, so a failure at any step leaves just the listener to close.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("could not listen on the loopback address");
    }
    port_ = ntohs(address.sin_port);
    // Started last because serve() uses the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

ConnectionCounter::~ConnectionCounter() {
    const char stop = 1;
    (void)::write(wake_[1], &stop, 1);
    // Join before closing, or the thread could poll descriptors that are closed or already reused.
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
}

std::string ConnectionCounter::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::size_t ConnectionCounter::connections() {
    // The kernel completes a connection before it is accepted, so the counter's thread may not
    // have woken for it yet.
    accept_waiting();
    return accepted_.load();
}

void ConnectionCounter::accept_waiting() {
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            return;  // none waiting (the listener does not block)
        }
        accepted_ += 1;
        ::close(connection);
    }
}

void ConnectionCounter::serve() {
    for (;;) {
        // Rebuilt on each pass with revents at 0, so after an interrupted poll neither check below
        // fires.
        std::array<pollfd, 2> watched{pollfd{listener_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
        // The bound only makes the loop look again; the wake pipe ends it.
        if (::poll(watched.data(), watched.size(), 1000) < 0 && errno != EINTR) return;
        if (watched[1].revents != 0) return;
        if (watched[0].revents != 0) accept_waiting();
    }
}

OpenWatch::OpenWatch(const fs::path& path) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The file must already exist, and be fully written, since a later open for writing would
    // count as an event too.
    if (inotify_ < 0 || ::inotify_add_watch(inotify_, path.c_str(), IN_OPEN | IN_ACCESS) < 0) {
        if (inotify_ >= 0) ::close(inotify_);
        throw std::runtime_error("could not watch " + path.string());
    }
}

OpenWatch::~OpenWatch() { ::close(inotify_); }

bool OpenWatch::opened() {
    bool any = false;
    // Events are discarded unparsed. A watched file's events carry no name and take 16 bytes, so
    // one read drains up to 256.
    alignas(inotify_event) std::array<char, 4096> events{};
    while (::read(inotify_, events.data(), events.size()) > 0) any = true;
    return any;
}

}  // namespace test_support
