// The HTTP form of the local-file scheme. WebKitGTK's media player loads only http(s), blob
// and file addresses, never a custom scheme, so a <video> element cannot play through
// "asset:". This loopback server gives the same files under the same decisions
// (`open_local_file`) at "http://127.0.0.1:<port>/<token>/<percent-encoded absolute path>":
// bound to 127.0.0.1 only, every request must carry the run's random 256-bit token and name
// the bound address as its Host, and only GET and HEAD are answered. Bodies are streamed from
// the file in 64 KiB pieces; a transfer ends early once its file is forbidden (a withdrawn
// grant). Whoever connects holds little: a connection has a short time to send each request's
// head (idle keep-alive time included), a refused request is answered and its connection
// closed, an answer that the client takes nothing of for a while is cut off, and at the cap of
// open connections the one that has waited longest for a head is closed to make room for the
// new one. An answer being sent is never closed for room: when every connection is answering,
// the new one is closed at once.
//
// Everything (accepting, resolving, opening, reading the files, writing) runs on a thread of
// the server's own, never on the GTK main thread. Start and destroy it on one thread; the
// accessors may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "platform/shell/local_file_scope.h"

namespace shell {

// Whether two secrets are equal, in a time that depends on their length only, never on where
// they first differ.
bool same_secret(std::string_view a, std::string_view b);

// How much whoever connects may hold.
struct LocalFileHttpLimits {
    std::size_t max_connections = 256;
    // From the moment a connection can send a request (accepted, or its last answer sent)
    // until that request's head has arrived in full.
    std::chrono::milliseconds head_timeout{10000};
    // How long an answer may go without a byte of it leaving before its connection is reset.
    std::chrono::milliseconds stall_timeout{30000};
};

class LocalFileHttpServer {
public:
    // The scope is looked up for every request (none: everything is refused).
    using ScopeLookup = std::function<std::shared_ptr<const LocalFileScope>()>;

    using Limits = LocalFileHttpLimits;

    // Listens on a free port of 127.0.0.1; the error is the system's text.
    static common::Expected<std::unique_ptr<LocalFileHttpServer>, std::string> start(ScopeLookup scope,
                                                                                    Limits limits = {});
    // Stops the server's thread; every connection is closed.
    ~LocalFileHttpServer();
    LocalFileHttpServer(const LocalFileHttpServer&) = delete;
    LocalFileHttpServer& operator=(const LocalFileHttpServer&) = delete;

    // "http://127.0.0.1:<port>": the source the content security policy allows.
    const std::string& origin() const { return origin_; }
    // origin + "/" + token + "/": a file's address is this followed by its percent-encoded path.
    const std::string& base() const { return base_; }

    struct Impl;

private:
    LocalFileHttpServer() = default;

    std::unique_ptr<Impl> impl_;
    std::string origin_;
    std::string base_;
};

}  // namespace shell
