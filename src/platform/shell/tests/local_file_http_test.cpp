// The loopback server at its own interface, with small limits: answers, the token and Host
// checks, the cap on connections, the time allowed for a request's head, and transfers that a
// withdrawn grant ends. Real sockets on 127.0.0.1.
#include "platform/shell/local_file_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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

// A plain client socket; every wait is bounded.
class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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

// Beyond the cap, the connection that has waited longest for a head makes room; while every
// connection is answering, a new one is closed at once.
TEST_F(LocalFileHttp, TheCapClosesTheLongestWaitingOrTheNewConnection) {
    start({.max_connections = 4, .head_timeout = 60s});
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        std::this_thread::sleep_for(20ms);  // accepted in this order
    }
    const std::string answer = ask(get(allowed / "clip.mp4", "Connection: close\r\n"));
    EXPECT_TRUE(answer.ends_with("0123456789")) << answer;
    EXPECT_TRUE(idle[0]->until_closed(10s)) << "the longest waiting is closed";
    EXPECT_FALSE(idle[1]->receive(1, 300ms)) << "the others stay";

    // Four transfers of a large file whose clients read nothing: no connection waits for a head.
    const fs::path big = allowed / "big.mp4";
    std::ofstream(big) << "x";
    fs::resize_file(big, 1ULL << 30);
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Client>(port));
        busy.back()->send(get(big));
        ASSERT_TRUE(busy.back()->receive(4096, 10s));
    }
    Client refused(port);
    EXPECT_EQ(refused.until_closed(10s), std::string()) << "closed at once, unanswered";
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
