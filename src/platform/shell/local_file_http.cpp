#include "platform/shell/local_file_http.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <cstring>

#include "platform/shell/local_file_server.h"

namespace shell {

namespace {

constexpr gsize kPieceBytes = 64 * 1024;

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

// One streamed body: the file's range, written a piece at a time as the previous one leaves.
struct Transfer {
    GInputStream* stream;
    guint64 remaining;
};

void write_next_piece(SoupServerMessage* message, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    if (transfer->remaining == 0) {
        soup_message_body_complete(body);
        return;
    }
    const gsize wanted = static_cast<gsize>(MIN(static_cast<guint64>(kPieceBytes), transfer->remaining));
    auto* piece = static_cast<char*>(g_malloc(wanted));
    const gssize n = g_input_stream_read(transfer->stream, piece, wanted, nullptr, nullptr);
    if (n <= 0) {  // the file got shorter or failed: end here; the client sees a short body
        g_free(piece);
        transfer->remaining = 0;
        soup_message_body_complete(body);
        return;
    }
    transfer->remaining -= static_cast<guint64>(n);
    soup_message_body_append(body, SOUP_MEMORY_TAKE, piece, static_cast<gsize>(n));
}

void free_transfer(SoupServerMessage*, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    g_object_unref(transfer->stream);
    delete transfer;
}

void answer_text(SoupServerMessage* message, int status, const std::string& text,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : headers) soup_message_headers_append(out, name.c_str(), value.c_str());
    soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
}

void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data);

}  // namespace

void serve_local_file_request(LocalFileHttpServer* server, SoupServerMessage* message) { server->serve(message); }

namespace {

void on_request(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
    serve_local_file_request(static_cast<LocalFileHttpServer*>(data), message);
}

}  // namespace

common::Expected<std::unique_ptr<LocalFileHttpServer>, std::string> LocalFileHttpServer::start(ScopeLookup scope) {
    auto token = random_token();
    if (!token) return common::unexpected(std::string("no random source for the local-file token"));
    std::unique_ptr<LocalFileHttpServer> self(new LocalFileHttpServer());
    self->scope_ = std::move(scope);
    self->token_ = std::move(*token);
    self->server_ = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(self->server_, nullptr, on_request, self.get(), nullptr);

    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GError* error = nullptr;
    const gboolean listening = soup_server_listen(self->server_, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    g_object_unref(loopback);
    if (!listening) {
        std::string text = error ? error->message : "cannot listen";
        if (error) g_error_free(error);
        return common::unexpected("local-file server: " + text);
    }
    GSList* uris = soup_server_get_uris(self->server_);
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (port <= 0) return common::unexpected(std::string("local-file server: no port"));
    self->host_ = "127.0.0.1:" + std::to_string(port);
    self->origin_ = "http://" + self->host_;
    self->base_ = self->origin_ + "/" + self->token_ + "/";
    return self;
}

LocalFileHttpServer::~LocalFileHttpServer() {
    if (!server_) return;
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

void LocalFileHttpServer::serve(SoupServerMessage* message) {
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
    const char* host = soup_message_headers_get_one(request_headers, "Host");
    if (!host || host_ != host) return answer_text(message, 403, "forbidden");

    const char* method = soup_server_message_get_method(message);
    const bool head = method == SOUP_METHOD_HEAD || std::strcmp(method, "HEAD") == 0;
    if (!head && std::strcmp(method, "GET") != 0)
        return answer_text(message, 405, "method not allowed", {{"Allow", "GET, HEAD"}});

    // The path as sent, still percent-encoded: "/<token>/<encoded path>".
    const char* raw = g_uri_get_path(soup_server_message_get_uri(message));
    std::string_view path = raw ? raw : "";
    const std::string prefix = "/" + token_ + "/";
    if (!path.starts_with(prefix)) return answer_text(message, 403, "forbidden");
    const std::string file_request = "/" + std::string(path.substr(prefix.size()));

    const char* range = soup_message_headers_get_one(request_headers, "Range");
    auto scope = scope_ ? scope_() : nullptr;
    LocalFileAnswer answer = open_local_file(scope.get(), file_request,
                                             range ? std::optional<std::string_view>(range) : std::nullopt);
    if (!answer.ok()) return answer_text(message, answer.status, answer.reason, answer.headers);

    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : answer.headers)
        if (name != "Content-Length") soup_message_headers_append(out, name.c_str(), value.c_str());
    soup_message_headers_set_content_type(out, answer.mime_type.c_str(), nullptr);
    soup_message_headers_set_content_length(out, static_cast<goffset>(answer.length));
    soup_message_headers_append(out, "Cache-Control", "no-store");
    soup_server_message_set_status(message, static_cast<guint>(answer.status), nullptr);
    if (head || answer.length == 0) {
        soup_message_body_complete(soup_server_message_get_response_body(message));
        return;
    }
    auto* transfer = new Transfer{answer.take_stream(), answer.length};
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(write_next_piece), transfer);
    g_signal_connect(message, "finished", G_CALLBACK(free_transfer), transfer);
    write_next_piece(message, transfer);
}

}  // namespace shell
