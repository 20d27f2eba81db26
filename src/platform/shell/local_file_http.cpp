#include "platform/shell/local_file_http.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/shell/local_file_server.h"

namespace shell {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPieceBytes = 64 * 1024;
// A request head larger than this is not one the page's loader sends.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// The run's token: 32 random bytes as hex.
std::optional<std::string> random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static const char* kHex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    return token;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One request's head, as far as this server needs it.
struct RequestHead {
    std::string method;
    std::string target;  // the path as sent, still percent-encoded, without a query
    bool http11 = false;
    std::optional<std::string> host, range, connection;
    bool has_body = false;
};

// Reads "METHOD target HTTP/1.x" and the header lines; none for a malformed head.
std::optional<RequestHead> parse_head(std::string_view text) {
    RequestHead head;
    auto line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, line_end);
    text.remove_prefix(line_end + 2);
    const auto first_space = line.find(' '), last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
    head.method = std::string(line.substr(0, first_space));
    std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    if (version == "HTTP/1.1") head.http11 = true;
    else if (version != "HTTP/1.0") return std::nullopt;
    if (target.empty() || target.front() != '/') return std::nullopt;
    target = target.substr(0, target.find_first_of("?#"));
    head.target = std::string(target);

    while ((line_end = text.find("\r\n")) != std::string_view::npos && line_end > 0) {
        line = text.substr(0, line_end);
        text.remove_prefix(line_end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        std::string value(trimmed(line.substr(colon + 1)));
        if (same_name(name, "Host")) {
            if (head.host) return std::nullopt;  // two Host headers: malformed
            head.host = std::move(value);
        } else if (same_name(name, "Range")) {
            head.range = std::move(value);
        } else if (same_name(name, "Connection")) {
            head.connection = std::move(value);
        } else if (same_name(name, "Transfer-Encoding") || (same_name(name, "Content-Length") && value != "0")) {
            head.has_body = true;
        }
    }
    return head;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 416: return "Range Not Satisfiable";
        default: return "Internal Server Error";
    }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string response_head(int status, const Headers& headers, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Every byte is looked at whatever the earlier ones were; the volatile keeps the compiler
    // from stopping at the first difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

class Connection;

struct LocalFileHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    ScopeLookup scope;
    Limits limits;
    std::string token;
    std::string host;
    std::list<std::shared_ptr<Connection>> connections;  // the server's thread only
    asio::steady_timer accept_pause{io};
    std::thread thread;

    void accept_next();
    void admit(tcp::socket socket);
    bool close_longest_waiting_for_head();
    void forget(const Connection* connection);
};

// One client connection: reads a request head within the time allowed, answers it (streaming a
// file's range a piece at a time) as long as the client keeps taking it, and waits for the next.
// A refusal closes the connection. The server's thread only.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(LocalFileHttpServer::Impl& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(server.io) {}

    void wait_for_head() {
        head_wait_began_ = Clock::now();
        const std::uint64_t phase = ++phase_;
        timer_.expires_after(server_.limits.head_timeout);
        // An expiry already queued when the head arrived must not end a later wait.
        timer_.async_wait([self = shared_from_this(), phase](const asio::error_code& error) {
            if (!error && self->phase_ == phase) self->close();
        });
        asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, kMaxHeadBytes), "\r\n\r\n",
                               [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                                   self->on_head(error, size);
                               });
    }

    // When the wait for the next request head began (accepted, or the last answer sent); none
    // while a head is being answered.
    std::optional<Clock::time_point> waiting_for_head_since() const { return head_wait_began_; }

    // An answer cut off while some of it waits to be sent is reset, so that neither its bytes nor
    // the connection stay in the system's buffers for a client that takes nothing.
    void close() {
        if (closed_) return;
        closed_ = true;
        ++phase_;
        asio::error_code ignored;
        timer_.cancel();
        if (sending_) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        else socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        body_.reset();
        server_.forget(this);
    }

private:
    void on_head(const asio::error_code& error, std::size_t size) {
        if (closed_) return;
        head_wait_began_.reset();
        if (error) return close();  // gone, timed out, or a head too large
        watch_answer();
        const std::string_view text = std::string_view(buffer_).substr(0, size);
        const bool asked_head_only = text.starts_with("HEAD ");
        auto head = parse_head(text);
        buffer_.erase(0, size);
        if (!head) return refuse(400, "bad request", {}, asked_head_only);
        const bool asked_to_close = head->connection && same_name(*head->connection, "close");
        keep_alive_ = head->http11 && !asked_to_close && !head->has_body;
        answer(*head);
    }

    // From its head on, an answer must keep moving: it is cut off once none of it has left for
    // the stall time.
    void watch_answer() {
        idle_since_ = Clock::now();
        check_progress_later(++phase_);
    }

    void check_progress_later(std::uint64_t phase) {
        timer_.expires_at(idle_since_ + server_.limits.stall_timeout);
        timer_.async_wait([self = shared_from_this(), phase](const asio::error_code& error) {
            if (error || self->phase_ != phase) return;
            if (Clock::now() - self->idle_since_ >= self->server_.limits.stall_timeout) return self->close();
            self->check_progress_later(phase);
        });
    }

    void answer(const RequestHead& head) {
        const bool is_head = head.method == "HEAD";
        if (!head.host || *head.host != server_.host) return refuse(403, "forbidden", {}, is_head);
        if (!is_head && head.method != "GET")
            return refuse(405, "method not allowed", {{"Allow", "GET, HEAD"}}, is_head);

        // "/<token>/<encoded path>"; the token is compared in constant time.
        const std::string_view target = head.target;
        const std::size_t token_end = 1 + server_.token.size();
        if (target.size() <= token_end || target[token_end] != '/' ||
            !same_secret(target.substr(1, server_.token.size()), server_.token))
            return refuse(403, "forbidden", {}, is_head);
        const std::string file_request(target.substr(token_end));

        auto scope = server_.scope ? server_.scope() : nullptr;
        const auto range = head.range ? std::optional<std::string_view>(*head.range) : std::nullopt;
        LocalFileAnswer file = open_local_file(std::move(scope), file_request, range);
        if (!file.ok()) return refuse(file.status, file.reason, file.headers, is_head);

        Headers headers = file.headers;  // Accept-Ranges, Content-Range, Content-Length
        headers.emplace_back("Content-Type", file.mime_type);
        headers.emplace_back("Cache-Control", "no-store");
        out_ = response_head(file.status, headers, keep_alive_);
        if (!is_head && file.length > 0) body_.emplace(std::move(file));
        send_head();
    }

    // Any refusal ends the connection once it is sent, whatever the client asked for: a client
    // that keeps sending refused requests holds nothing. A HEAD gets the head alone.
    void refuse(int status, const std::string& text, const Headers& extra, bool is_head) {
        keep_alive_ = false;
        Headers headers = extra;
        headers.emplace_back("Content-Type", "text/plain");
        headers.emplace_back("Content-Length", std::to_string(text.size()));
        out_ = response_head(status, headers, false);
        if (!is_head) out_ += text;
        body_.reset();
        send_head();
    }

    void send_head() { send(asio::buffer(out_)); }

    // Sends `bytes` (out_ or piece_, which stay put until it is done), then the next piece. Every
    // part that leaves counts as progress.
    void send(asio::const_buffer bytes) {
        unsent_ = bytes;
        send_unsent();
    }

    void send_unsent() {
        sending_ = true;
        socket_.async_write_some(asio::buffer(unsent_),
                                 [self = shared_from_this()](const asio::error_code& error, std::size_t sent) {
                                     self->sending_ = false;
                                     if (self->closed_) return;
                                     if (error) return self->close();
                                     self->idle_since_ = Clock::now();
                                     self->unsent_ += sent;
                                     if (self->unsent_.size() > 0) return self->send_unsent();
                                     self->send_next_piece();
                                 });
    }

    // Reads the next piece here, on the server's thread, and sends it; at the end of the body
    // the connection waits for its next request, or closes.
    void send_next_piece() {
        if (closed_) return;
        if (!body_ || body_->length == 0) {
            body_.reset();
            if (!keep_alive_) return close();
            return wait_for_head();
        }
        piece_.resize(kPieceBytes);
        const ssize_t n = body_->read_piece(piece_.data(), piece_.size());
        // A failed read, a file that got shorter or a withdrawn grant: the body ends short and
        // the connection with it, so the client sees a cut transfer, never a wrong one.
        if (n <= 0) return close();
        piece_.resize(static_cast<std::size_t>(n));
        send(asio::buffer(piece_));
    }

    LocalFileHttpServer::Impl& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;  // the head's time, or the answer's stall time
    std::string buffer_;        // received, not yet handled
    std::string out_;           // the head (or the whole refusal) being sent
    std::vector<char> piece_;
    asio::const_buffer unsent_;  // what is left of out_ or piece_
    std::optional<LocalFileAnswer> body_;
    bool keep_alive_ = false;
    bool sending_ = false;
    bool closed_ = false;
    std::uint64_t phase_ = 0;  // counts the waits the timer watches; an older expiry ends nothing
    std::optional<Clock::time_point> head_wait_began_;
    Clock::time_point idle_since_{};  // when the answer's head was read or its last bytes left
};

void LocalFileHttpServer::Impl::accept_next() {
    acceptor.async_accept([this](const asio::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (!error) {
            admit(std::move(socket));
            return accept_next();
        }
        // Out of descriptors, say: try again shortly rather than spin.
        accept_pause.expires_after(std::chrono::milliseconds(100));
        accept_pause.async_wait([this](const asio::error_code& paused) {
            if (!paused) accept_next();
        });
    });
}

// Within the cap a new connection is simply taken. At the cap the connection that has waited
// longest for a request head (new, or kept alive after an answer) makes room. An answer being
// sent is never closed for room, whatever its pace: only its stall time ends it. When every
// connection is answering, the new one is closed at once, unread.
void LocalFileHttpServer::Impl::admit(tcp::socket socket) {
    asio::error_code ignored;
    if (connections.size() >= limits.max_connections && !close_longest_waiting_for_head()) {
        socket.close(ignored);
        return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(connection);
    connection->wait_for_head();
}

// False when no connection waits for a head.
bool LocalFileHttpServer::Impl::close_longest_waiting_for_head() {
    std::shared_ptr<Connection> longest;
    Clock::time_point longest_since{};
    for (const auto& connection : connections) {
        const auto since = connection->waiting_for_head_since();
        if (since && (!longest || *since < longest_since)) {
            longest = connection;
            longest_since = *since;
        }
    }
    if (!longest) return false;
    longest->close();
    return true;
}

void LocalFileHttpServer::Impl::forget(const Connection* connection) {
    connections.remove_if([connection](const auto& c) { return c.get() == connection; });
}

namespace {

// The server's thread: runs its handlers until the server stops.
void serve_until_stopped(LocalFileHttpServer::Impl& impl) {
    pthread_setname_np(pthread_self(), "local-files");
    auto work = asio::make_work_guard(impl.io);
    for (;;) {
        try {
            impl.io.run();
            return;
        } catch (...) {
            // A handler that failed abruptly loses its connection, never the server.
        }
    }
}

}  // namespace

common::Expected<std::unique_ptr<LocalFileHttpServer>, std::string> LocalFileHttpServer::start(ScopeLookup scope,
                                                                                              Limits limits) {
    auto token = random_token();
    if (!token) return common::unexpected(std::string("no random source for the local-file token"));
    std::unique_ptr<LocalFileHttpServer> self(new LocalFileHttpServer());
    self->impl_ = std::make_unique<Impl>();
    Impl& impl = *self->impl_;
    impl.scope = std::move(scope);
    impl.limits = limits;
    impl.token = std::move(*token);

    asio::error_code error;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    impl.acceptor.open(loopback.protocol(), error);
    if (!error) impl.acceptor.bind(loopback, error);
    if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return common::unexpected("local-file server: " + error.message());
    const auto port = impl.acceptor.local_endpoint(error).port();
    if (error || port == 0) return common::unexpected(std::string("local-file server: no port"));
    impl.host = "127.0.0.1:" + std::to_string(port);
    self->origin_ = "http://" + impl.host;
    self->base_ = self->origin_ + "/" + impl.token + "/";

    impl.accept_next();
    try {
        impl.thread = std::thread(serve_until_stopped, std::ref(impl));
    } catch (const std::system_error& e) {
        return common::unexpected(std::string("local-file server: ") + e.what());
    }
    return self;
}

LocalFileHttpServer::~LocalFileHttpServer() {
    if (!impl_) return;
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace shell
