// The loopback server at its own interface, with small limits and with its real ones: answers,
// the token and Host checks, refusals that end their connection, the cap on connections, the
// time allowed for a request's head, answers the client takes nothing of, and transfers that a
// withdrawn grant ends. Real sockets on 127.0.0.1.
#include "platform/shell/local_file_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <random>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::LocalFileHttpServer;
using shell::LocalFileScope;

namespace {

std::string encoded(const fs::path& p) {
    std::string out;
    for (unsigned char c : p.string()) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
    }
    return out;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A plain client socket; every wait is bounded.
class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = loopback(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // Up to `limit` bytes, waiting at most `wait` for the first; "" at the end of the stream.
    std::optional<std::string> receive(std::size_t limit, std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        std::string out(limit, '\0');
        const ssize_t n = ::recv(fd_, out.data(), limit, 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
    // Whether the server ends or resets the connection within `wait`, seen without reading.
    bool closed_by_server(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    // Everything until the server closes the connection; none when that takes longer than `wait`.
    std::optional<std::string> until_closed(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::string all;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto got = receive(256 * 1024, left);
            if (!got) return std::nullopt;
            if (got->empty()) return all;
            all += *got;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// A client that sends a request, or the same one again and again, without ever reading an
// answer; whatever the connection does not take at once is left unsent. A small receive buffer, so that the answers
// back up soon.
class Pipeliner {
public:
    Pipeliner(int port, std::string request) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        while (requests_.size() < 4096) requests_ += request;
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in address = loopback(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Pipeliner() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Sends up to `bytes` more of the requests, the stream staying whole.
    void pipeline(std::size_t bytes) {
        while (bytes > 0) {
            const std::size_t at = sent_ % requests_.size();
            const ssize_t n =
                ::send(fd_, requests_.data() + at, std::min(bytes, requests_.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) return;
            sent_ += static_cast<std::size_t>(n);
            bytes -= static_cast<std::size_t>(n);
        }
    }
    // Whether the server has ended or reset the connection, seen without reading.
    bool closed_by_server() const {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

private:
    int fd_;
    bool connected_ = false;
    std::string requests_;
    std::size_t sent_ = 0;
};

// A client without the token that opens plain connections as fast as it can and sends nothing,
// on a thread of its own until it is stopped. It holds each until the server closes it, at most
// `kept` at once (more than the server's cap, fewer than the process's descriptors): with that
// many open, the next waits until the server has closed one. It counts those the server closed.
class Flood {
public:
    Flood(int port, std::size_t kept)
        : thread_([this, port, kept](std::stop_token stop) { run(stop, port, kept); }) {}
    ~Flood() { stop(); }

    // Ends the thread and closes every connection it holds.
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    std::size_t closed_by_server() const { return closed_by_server_; }

private:
    void run(const std::stop_token& stop, int port, std::size_t kept) {
        std::deque<int> open;
        while (!stop.stop_requested()) {
            // The server closes first the connections that have waited longest: the oldest here.
            if (open.size() >= kept && !closed_by_peer(open.front(), 100ms)) continue;
            while (!open.empty() && closed_by_peer(open.front(), 0ms)) {
                ++closed_by_server_;
                ::close(open.front());
                open.pop_front();
            }
            const int fd = connect_within(port, 100ms);
            if (fd >= 0) open.push_back(fd);
            else std::this_thread::sleep_for(1ms);  // out of ports or descriptors for a moment
        }
        for (int fd : open) ::close(fd);
    }

    // A connected socket, or -1 when connecting fails or takes longer than `wait`.
    static int connect_within(int port, std::chrono::milliseconds wait) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        const sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (errno == EINPROGRESS && ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            return fd;
        ::close(fd);
        return -1;
    }

    static bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    std::atomic<std::size_t> closed_by_server_{0};
    std::jthread thread_;  // last: started once the counts exist, joined before they go
};

// The server's connections and the clients' sockets are all in this process: the soft limit of
// open files is raised to the hard one, as the application's start-up does.
std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

class LocalFileHttp : public ::testing::Test {
protected:
    void start(LocalFileHttpServer::Limits limits) {
        fs::create_directories(allowed);
        std::ofstream(allowed / "clip.mp4") << "0123456789";
        auto started = LocalFileHttpServer::start([this] { return scope; }, limits);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        port = std::stoi(server->origin().substr(server->origin().rfind(':') + 1));
        host = server->origin().substr(7);
    }
    std::string get(const fs::path& file, const std::string& extra = "") const {
        return "GET " + server->base().substr(server->origin().size()) + encoded(file) + " HTTP/1.1\r\nHost: " + host +
               "\r\n" + extra + "\r\n";
    }
    // One request on a new connection, the whole answer.
    std::string ask(const std::string& request) {
        Client c(port);
        c.send(request);
        return c.until_closed(10s).value_or("(no answer)");
    }

    test_support::TempDir root;
    fs::path allowed = root / "temp";
    std::shared_ptr<LocalFileScope> scope = std::make_shared<LocalFileScope>(
        std::vector<std::string>{"$TEMP/**"}, LocalFileScope::Variables{{"$TEMP", allowed}});
    std::unique_ptr<LocalFileHttpServer> server;
    int port = 0;
    std::string host;
};

TEST(SameSecret, ComparesWholeTexts) {
    const std::string token(64, 'a');
    EXPECT_TRUE(shell::same_secret(token, std::string(64, 'a')));
    EXPECT_FALSE(shell::same_secret(token, "b" + std::string(63, 'a')));
    EXPECT_FALSE(shell::same_secret(token, std::string(63, 'a') + "b"));
    EXPECT_FALSE(shell::same_secret(token, std::string(63, 'a')));
    EXPECT_FALSE(shell::same_secret(token, token + "a"));
    EXPECT_FALSE(shell::same_secret(token, ""));
    EXPECT_TRUE(shell::same_secret("", ""));
}

TEST_F(LocalFileHttp, AnswersRangesAndRefusesWrongTokensHostsAndMethods) {
    start({});
    const std::string whole = ask(get(allowed / "clip.mp4", "Connection: close\r\n"));
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
    EXPECT_NE(whole.find("\r\nContent-Length: 10\r\n"), std::string::npos) << whole;
    EXPECT_TRUE(whole.ends_with("\r\n\r\n0123456789")) << whole;

    const std::string part = ask(get(allowed / "clip.mp4", "Range: bytes=2-4\r\nConnection: close\r\n"));
    EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << part;
    EXPECT_NE(part.find("\r\nContent-Range: bytes 2-4/10\r\n"), std::string::npos) << part;
    EXPECT_TRUE(part.ends_with("\r\n\r\n234")) << part;

    std::string wrong_token = get(allowed / "clip.mp4", "Connection: close\r\n");
    wrong_token[wrong_token.find('/') + 64] ^= 1;
    std::string wrong_host = get(allowed / "clip.mp4", "Connection: close\r\n");
    wrong_host.replace(wrong_host.find("Host: 127.0.0.1"), 15, "Host: localhost");
    std::string post = get(allowed / "clip.mp4", "Connection: close\r\n");
    post.replace(0, 3, "POST");
    const std::string no_token = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    for (const auto& [request, status] : {std::pair{wrong_token, "403"}, {wrong_host, "403"}, {post, "405"},
                                          {no_token, "403"}, {std::string("nonsense\r\n\r\n"), "400"}}) {
        const std::string answer = ask(request);
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + status)) << request << "\n" << answer;
        EXPECT_EQ(answer.find("0123456789"), std::string::npos);
    }

    // Keep-alive: two requests on one connection, the second sent before the first is read.
    Client c(port);
    c.send(get(allowed / "clip.mp4") + get(allowed / "clip.mp4", "Range: bytes=9-\r\nConnection: close\r\n"));
    const std::string both = c.until_closed(10s).value_or("");
    EXPECT_NE(both.find("0123456789HTTP/1.1 206"), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with("\r\n\r\n9")) << both;
}

// Connections that never send a head, or stop after part of one, or sit idle after an answer,
// are closed once the head's time is up; the server answers all the while.
TEST_F(LocalFileHttp, ConnectionsWithoutARequestAreClosedInTime) {
    start({.max_connections = 256, .head_timeout = 500ms});
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(port));
    idle[0]->send("GET /");  // half a head
    idle[1]->send(get(allowed / "clip.mp4"));
    ASSERT_TRUE(idle[1]->receive(4096, 10s));

    const std::string answer = ask(get(allowed / "clip.mp4", "Connection: close\r\n"));
    EXPECT_TRUE(answer.ends_with("0123456789")) << answer;
    for (auto& c : idle) {
        ASSERT_TRUE(c->connected());
        EXPECT_TRUE(c->until_closed(10s)) << "still open";
    }
}

// At the cap, the connection that has waited longest for a request head makes room, whether it
// is new or kept alive after an answer; a transfer whose client takes nothing of it is never
// closed for room, however long it has been still. When every connection is answering, a new
// one is closed at once, and room comes back as soon as one of them ends.
TEST_F(LocalFileHttp, TheCapClosesTheConnectionWaitingLongestForAHead) {
    start({.max_connections = 4, .head_timeout = 60s, .stall_timeout = 60s});
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        std::this_thread::sleep_for(20ms);  // accepted in this order
    }
    const std::string answer = ask(get(allowed / "clip.mp4", "Connection: close\r\n"));
    EXPECT_TRUE(answer.ends_with("0123456789")) << answer;
    EXPECT_TRUE(idle[0]->until_closed(10s)) << "the longest waiting is closed";
    EXPECT_FALSE(idle[1]->receive(1, 300ms)) << "the others stay";

    // Three transfers of a large file whose clients read nothing, then the last idle connection
    // asks for an answer and waits for its next head: it has waited for less time than the
    // transfers have been still, and it is the one that makes room.
    const fs::path big = allowed / "big.mp4";
    std::ofstream(big) << "x";
    fs::resize_file(big, 1ULL << 30);
    std::vector<Client*> stalled = {idle[1].get(), idle[2].get()};
    auto next = std::make_unique<Client>(port);
    stalled.push_back(next.get());
    for (Client* c : stalled) {
        c->send(get(big));
        ASSERT_TRUE(c->receive(4096, 10s));
    }
    std::this_thread::sleep_for(300ms);  // the transfers fill the sockets' buffers and stop
    Client& kept_alive = *idle[3];
    kept_alive.send(get(allowed / "clip.mp4"));
    std::string first;
    while (!first.ends_with("0123456789")) {
        auto got = kept_alive.receive(4096, 10s);
        ASSERT_TRUE(got && !got->empty()) << first;
        first += *got;
    }
    const std::string granted = ask(get(allowed / "clip.mp4", "Range: bytes=2-4\r\nConnection: close\r\n"));
    EXPECT_TRUE(granted.starts_with("HTTP/1.1 206 ") && granted.ends_with("\r\n\r\n234")) << granted;
    EXPECT_TRUE(kept_alive.closed_by_server(10s)) << "the connection waiting for its next head is closed";
    for (Client* c : stalled) EXPECT_FALSE(c->closed_by_server(300ms)) << "a transfer was closed for room";

    // Four transfers: nothing waits for a head, so a new connection is closed at once and the
    // transfers go on.
    auto fourth = std::make_unique<Client>(port);
    fourth->send(get(big));
    ASSERT_TRUE(fourth->receive(4096, 10s));
    Client refused(port);
    EXPECT_TRUE(refused.closed_by_server(10s)) << "a new connection is kept while all four answer";
    for (Client* c : stalled) EXPECT_FALSE(c->closed_by_server(300ms)) << "a transfer was closed for room";
    EXPECT_FALSE(fourth->closed_by_server(0ms)) << "a transfer was closed for room";

    // Once a transfer's client goes, a new request is answered: until the server has seen it go,
    // a new connection may still be closed at once.
    fourth.reset();
    std::string after;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         after.empty() && std::chrono::steady_clock::now() < until;) {
        Client c(port);
        if (c.closed_by_server(100ms)) continue;
        c.send(get(allowed / "clip.mp4", "Range: bytes=2-4\r\nConnection: close\r\n"));
        after = c.until_closed(10s).value_or("");
    }
    EXPECT_TRUE(after.starts_with("HTTP/1.1 206 ") && after.ends_with("\r\n\r\n234")) << after;
}

// At the cap, a client without the token that keeps opening connections and sends nothing makes
// room only from its own: a transfer of a granted file goes on to its end whether its reader
// pauses, reads at a media element's pace or reads as fast as it can. Each transfer is under way
// before the flood begins and goes on once the flood has reached the cap; its file is larger
// than the sockets' buffers can hold, so that the server is still sending all the while. The
// server's real limits.
TEST_F(LocalFileHttp, AFloodOfConnectionsAtTheCapResetsNoGrantedTransfer) {
    ASSERT_GE(open_file_limit(), 1024u);
    start({});
    const fs::path film = allowed / "film.mp4";
    std::string content(16 << 20, '\0');
    std::minstd_rand random(7);
    for (char& c : content) c = static_cast<char>(random());
    std::ofstream(film, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

    constexpr std::size_t kPiece = 64 * 1024;
    const struct {
        const char* what;
        std::chrono::milliseconds pause;  // after the first piece
        int paced_pieces;                 // then pieces read 100 ms apart, then the rest at once
    } readers[] = {
        {"paused 2 s", 2s, 0},
        {"64 KiB every 100 ms", 0ms, 30},
        {"as fast as it can", 0ms, 0},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.what);
        Client c(port);
        c.send(get(film, "Connection: close\r\n"));
        std::string answer = c.receive(kPiece, 10s).value_or("");
        ASSERT_FALSE(answer.empty()) << "no answer";

        Flood flood(port, 512);
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             flood.closed_by_server() == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(flood.closed_by_server(), 0u) << "the flood has not reached the cap in 10 s";
        std::this_thread::sleep_for(reader.pause);
        for (int i = 0; i < reader.paced_pieces; ++i) {
            answer += c.receive(kPiece, 10s).value_or("");
            std::this_thread::sleep_for(100ms);
        }
        answer += c.until_closed(60s).value_or("");
        flood.stop();

        const auto body_at = answer.find("\r\n\r\n");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && body_at != std::string::npos) << answer.substr(0, 200);
        const std::string_view body = std::string_view(answer).substr(body_at + 4);
        EXPECT_EQ(body.size(), content.size()) << "the transfer was cut off";
        EXPECT_TRUE(body == content) << "the body differs from the file";
    }
}

// An answer goes on as long as its client keeps taking it, however long that is; once the client
// takes nothing for the stall time, the connection is cut off.
TEST_F(LocalFileHttp, AnAnswerThatStopsMovingIsCutOff) {
    start({.stall_timeout = 3s});
    const fs::path big = allowed / "big.mp4";
    std::ofstream(big) << "x";
    fs::resize_file(big, 1ULL << 30);
    Client c(port);
    c.send(get(big));
    std::size_t received = 0;
    for (const auto until = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < until;) {
        auto got = c.receive(256 * 1024, 10s);
        ASSERT_TRUE(got && !got->empty()) << "cut off after " << received << " bytes";
        received += got->size();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(c.closed_by_server(30s)) << "an answer nobody takes is never cut off";
    const std::string answer = ask(get(allowed / "clip.mp4", "Connection: close\r\n"));
    EXPECT_TRUE(answer.ends_with("0123456789")) << answer;
}

// Every refusal of a HEAD is a head alone, and ends its connection.
TEST_F(LocalFileHttp, RefusedHeadRequestsGetNoBody) {
    start({.max_connections = 256, .head_timeout = 1s});
    const std::string token_path = server->base().substr(server->origin().size());
    const auto head_of = [&](const std::string& path, const std::string& extra = "Host: ") {
        return "HEAD " + path + " HTTP/1.1\r\n" + (extra == "Host: " ? "Host: " + host + "\r\n" : extra) + "\r\n";
    };
    std::string wrong_token = token_path;
    wrong_token[5] ^= 1;
    const struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"wrong Host", head_of(token_path + encoded(allowed / "clip.mp4"), "Host: localhost\r\n"), "403"},
        {"no Host", head_of(token_path + encoded(allowed / "clip.mp4"), ""), "403"},
        {"no token", head_of("/"), "403"},
        {"wrong token", head_of(wrong_token + encoded(allowed / "clip.mp4")), "403"},
        {"not an absolute path", head_of(token_path + "clip.mp4"), "403"},
        {"outside the scope", head_of(token_path + encoded(root / "clip.mp4")), "403"},
        {"missing file", head_of(token_path + encoded(allowed / "gone.mp4")), "404"},
        {"range past the end",
         head_of(token_path + encoded(allowed / "clip.mp4"), "Host: " + host + "\r\nRange: bytes=20-\r\n"), "416"},
        {"malformed", "HEAD / HTTP/7.0\r\nHost: " + host + "\r\n\r\n", "400"},
    };
    for (const auto& c : cases) {
        const std::string answer = ask(c.request);
        EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.what << "\n" << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what << "\n" << answer;
        EXPECT_EQ(answer.find("\r\n\r\n"), answer.size() - 4) << c.what << ": bytes after the head\n" << answer;
    }
}

// Clients without the token that pipeline requests and read nothing are each answered once and
// closed, never kept; a few transfers with the token whose clients read nothing are cut off
// once nothing of them has left for the stall time. The page's own reads get through all the
// while. The server's real limits.
TEST_F(LocalFileHttp, ClientsThatReadNothingHoldNothing) {
    ASSERT_GE(open_file_limit(), 1024u);
    start({});
    const auto began = std::chrono::steady_clock::now();
    const auto granted_read = [&](const char* when) {
        const std::string answer = ask(get(allowed / "clip.mp4", "Range: bytes=2-4\r\nConnection: close\r\n"));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 ") && answer.ends_with("\r\n\r\n234")) << when << "\n" << answer;
    };
    const fs::path big = allowed / "big.mp4";
    std::ofstream(big) << "x";
    fs::resize_file(big, 1ULL << 30);
    std::vector<std::unique_ptr<Pipeliner>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<Pipeliner>(port, get(big)));
        ASSERT_TRUE(stalled.back()->connected());
        stalled.back()->pipeline(get(big).size());
    }
    const std::string refused = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::vector<std::unique_ptr<Pipeliner>> refused_clients;
    for (int i = 0; i < 300; ++i) {
        refused_clients.push_back(std::make_unique<Pipeliner>(port, refused));
        ASSERT_TRUE(refused_clients.back()->connected());
        refused_clients.back()->pipeline(64 * 1024);
        if (i % 60 == 59) granted_read("while they connect");
    }
    // The refused clients go on sending a request now and then, well within the time allowed for
    // a head, for as long as the server keeps them.
    std::size_t refused_open = refused_clients.size(), stalled_open = stalled.size();
    for (int round = 0; refused_open + stalled_open > 0 && std::chrono::steady_clock::now() - began < 45s; ++round) {
        refused_open = 0;
        for (auto& c : refused_clients) {
            if (c->closed_by_server()) continue;
            ++refused_open;
            c->pipeline(refused.size());
        }
        stalled_open = std::count_if(stalled.begin(), stalled.end(), [](auto& c) { return !c->closed_by_server(); });
        if (round % 20 == 0) granted_read("while they hold on");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(refused_open, 0u) << "refused connections still open after 45 s";
    EXPECT_EQ(stalled_open, 0u) << "stalled transfers still open after 45 s";
    granted_read("after them");
}

// A withdrawn grant ends the transfer under way: after the forbid, what is already in the
// socket's buffers may arrive, then the connection closes well short of the file's end.
TEST_F(LocalFileHttp, AWithdrawnGrantEndsItsTransfer) {
    start({});
    test_support::TempDir outside;
    const fs::path granted = outside / "granted.mp4";
    std::ofstream(granted) << "x";
    const std::uint64_t size = 1ULL << 30;
    fs::resize_file(granted, size);
    auto canonical = scope->allow_file(granted);
    ASSERT_TRUE(canonical);

    Client c(port);
    c.send(get(granted));
    std::size_t received = 0;
    while (received < 64 * 1024) {
        auto got = c.receive(64 * 1024, 10s);
        ASSERT_TRUE(got && !got->empty());
        received += got->size();
    }
    scope->forbid_canonical_file(*canonical);
    auto rest = c.until_closed(30s);
    ASSERT_TRUE(rest) << "the transfer goes on";
    EXPECT_LT(received + rest->size(), size / 4);
    EXPECT_NE(ask(get(granted, "Connection: close\r\n")).find(" 403 "), std::string::npos);
}

}  // namespace
