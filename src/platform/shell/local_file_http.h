// The HTTP form of the local-file scheme. WebKitGTK's media player loads only http(s), blob
// and file addresses, never a custom scheme, so a <video> element cannot play through
// "asset:". This loopback server gives the same files under the same decisions
// (`open_local_file`) at "http://127.0.0.1:<port>/<token>/<percent-encoded absolute path>":
// bound to 127.0.0.1 only, every request must carry the run's random 256-bit token and name
// the bound address as its Host, and only GET and HEAD are answered. Bodies are streamed
// from the file in 64 KiB pieces. Runs on the main thread's main context; start it there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/expected.h"
#include "platform/shell/local_file_scope.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace shell {

class LocalFileHttpServer {
public:
    // The scope is looked up for every request (none: everything is refused).
    using ScopeLookup = std::function<std::shared_ptr<const LocalFileScope>()>;

    // Listens on a free port of 127.0.0.1; the error is the system's text.
    static common::Expected<std::unique_ptr<LocalFileHttpServer>, std::string> start(ScopeLookup scope);
    ~LocalFileHttpServer();
    LocalFileHttpServer(const LocalFileHttpServer&) = delete;
    LocalFileHttpServer& operator=(const LocalFileHttpServer&) = delete;

    // "http://127.0.0.1:<port>": the source the content security policy allows.
    const std::string& origin() const { return origin_; }
    // origin + "/" + token + "/": a file's address is this followed by its percent-encoded path.
    const std::string& base() const { return base_; }

private:
    LocalFileHttpServer() = default;
    void serve(SoupServerMessage* message);
    friend void serve_local_file_request(LocalFileHttpServer* server, SoupServerMessage* message);

    SoupServer* server_ = nullptr;
    ScopeLookup scope_;
    std::string token_;
    std::string host_;
    std::string origin_;
    std::string base_;
};

}  // namespace shell
