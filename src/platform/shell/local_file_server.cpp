/*
 * Turns a request path and an optional Range header into an answer that holds an open file, or
 * into a refusal with a status and reason. open_local_file decodes the path, resolves it, asks the
 * scope, opens the file, checks the descriptor, and only then lets decide_range choose the bytes.
 * The descriptor belongs to one LocalFileAnswer at a time and moves with it. take_stream hands the
 * answer to a GInputStream whose reads go through read_piece, so the scope is asked again while
 * the body is being sent.
 */
#include "platform/shell/local_file_server.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/os_error.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

// A GInputStream of an answer's body, read with LocalFileAnswer::read_piece. It owns the answer.
struct RangeStream {
    // GObject treats a pointer to the instance as a pointer to its parent, so this has to stay the
    // first field.
    GInputStream parent;
    // A plain pointer, because GObject allocates the instance without running C++ constructors or
    // destructors; range_stream_close deletes it.
    LocalFileAnswer* body;
};
struct RangeStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = reinterpret_cast<RangeStream*>(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (!self->body) return 0;
    const ssize_t n = self->body->read_piece(buffer, count);
    if (n < 0) {
        // Saved first, since the calls below may change errno.
        const int code = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), common::os_error_text(code).c_str());
    }
    return n;
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<RangeStream*>(stream);
    delete self->body;
    // Finalize comes here again after a close: deleting null does nothing, and a read that finds
    // null reports the end of the stream.
    self->body = nullptr;
    return TRUE;
}

void range_stream_finalize(GObject* object) {
    range_stream_close(G_INPUT_STREAM(object), nullptr, nullptr);
    G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
}

void range_stream_init(RangeStream* self) { self->body = nullptr; }

// Accepts digits only, and the whole text must be used: "", "-5", "12x" and a value too large for
// 64 bits give none.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the "%": in "%4" i + 2 is 2 and equals the size, so it is
        // refused, while "%41" goes on.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char byte = static_cast<char>(hi * 16 + lo);
        // A NUL would end the C string handed to open early, so the path opened would differ from
        // the path checked.
        if (byte == '\0') return std::nullopt;
        out.push_back(byte);
        i += 2;
    }
    return out;
}

// fd stays -1, which makes ok() false and leaves the destructor nothing to close.
LocalFileAnswer refusal(int status, std::string reason) {
    LocalFileAnswer a;
    a.status = status;
    a.reason = std::move(reason);
    a.mime_type = "text/plain";
    return a;
}

// What an open descriptor really is, by the kernel's own name for it.
std::optional<fs::path> opened_path(int fd) {
    std::error_code ec;
    // For a file unlinked since it was opened, Linux appends " (deleted)" to this name, so it no
    // longer equals the canonical path.
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header) return {};
    std::string_view spec = trim(*header);
    if (!spec.starts_with("bytes=")) return {};
    spec = trim(spec.substr(6));
    if (spec.find(',') != std::string_view::npos) return {};
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view first_text = trim(spec.substr(0, dash)), last_text = trim(spec.substr(dash + 1));
    if (first_text.empty()) {  // the last N bytes
        auto suffix = parse_digits(last_text);
        if (!suffix) return {};
        // Settled before size - 1 is formed, which would wrap around for an empty file.
        if (*suffix == 0 || size == 0) return {RangeAnswer::Unsatisfiable, {}};
        // A suffix longer than the file means all of it: of 100 bytes, "-30" gives 70 to 99 and
        // "-500" gives 0 to 99.
        const std::uint64_t n = std::min(*suffix, size);
        return {RangeAnswer::Partial, {size - n, size - 1}};
    }
    auto first = parse_digits(first_text);
    if (!first) return {};
    // An empty file has no last byte; the 0 only avoids a wrap-around, because a well-formed range
    // then starts at or past size and ends as unsatisfiable.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto given = parse_digits(last_text);
        // A reversed range such as "5-2" counts as malformed, not as unsatisfiable; let through,
        // it would make length() wrap around.
        if (!given || *given < *first) return {};
        // An end past the file is cut back: "90-200" of 100 bytes becomes 90 to 99, length 10.
        last = std::min(*given, last);
    }
    if (*first >= size) return {RangeAnswer::Unsatisfiable, {}};
    return {RangeAnswer::Partial, {*first, last}};
}

std::optional<fs::path> requested_file_path(std::string_view request_path) {
    auto decoded = percent_decode(request_path);
    if (!decoded) return std::nullopt;
    std::string_view text = *decoded;
    // A page that encodes the whole path sends "/%2Fhome%2Fa", which decodes to "//home/a";
    // dropping one slash gives "/home/a".
    if (text.starts_with("//")) text.remove_prefix(1);
    fs::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::string local_file_mime_type(const fs::path& path) {
    std::string ext = path.extension().string();
    // tolower is undefined for most negative values, hence the unsigned char parameter; ".MP4" is
    // looked up as ".mp4".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".mp4", "video/mp4"},         {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
        {".mkv", "video/x-matroska"},  {".webm", "video/webm"},      {".avi", "video/x-msvideo"},
        {".mxf", "application/mxf"},   {".m4a", "audio/mp4"},        {".wav", "audio/wav"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
    };
    for (const auto& [e, type] : kTypes)
        if (ext == e) return std::string(type);
    return "application/octet-stream";
}

// The source gives up its descriptor and keeps -1, so that only one of the two destructors closes
// it.
LocalFileAnswer::LocalFileAnswer(LocalFileAnswer&& other) noexcept
    : status(other.status),
      reason(std::move(other.reason)),
      mime_type(std::move(other.mime_type)),
      headers(std::move(other.headers)),
      fd(std::exchange(other.fd, -1)),
      offset(other.offset),
      length(other.length),
      file(std::move(other.file)),
      scope(std::move(other.scope)) {}

LocalFileAnswer::~LocalFileAnswer() {
    if (fd >= 0) ::close(fd);
}

ssize_t LocalFileAnswer::read_piece(void* buffer, std::size_t size) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, length));
    if (wanted == 0 || fd < 0) return 0;
    // A withdrawn grant ends the transfers of its file, also those under way.
    if (!scope || scope->forbids_canonical(file)) {
        // Makes the end final: later calls find nothing wanted and return 0 above.
        length = 0;
        return 0;
    }
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, wanted, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
        if (n == 0) length = 0;  // the file got shorter: the body ends here
        return n;
    }
}

// This answer is left without a descriptor, and its reason, mime_type and headers move out as
// well, so a caller reads those first. The returned reference belongs to the caller.
GInputStream* LocalFileAnswer::take_stream() {
    auto* stream = reinterpret_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
    stream->body = new LocalFileAnswer(std::move(*this));
    return G_INPUT_STREAM(stream);
}

LocalFileAnswer open_local_file(std::shared_ptr<const LocalFileScope> scope, std::string_view request_path,
                                std::optional<std::string_view> range_header) {
    if (!scope) return refusal(403, "forbidden: the local-file scheme has no scope");
    auto requested = requested_file_path(request_path);
    if (!requested) return refusal(403, "forbidden: not a local file path");
    auto canonical = canonical_scope_path(*requested);
    if (!canonical || !scope->is_allowed(*canonical)) return refusal(403, "forbidden: outside the allowed scope");

    // Non-blocking, so a FIFO cannot hold the main thread; the last component must not be a
    // link (the canonical path has none unless one was swapped in meanwhile).
    const int fd = ::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return refusal(404, "not found");
    LocalFileAnswer answer;
    // Given to the answer at once, so that each return below closes it.
    answer.fd = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return refusal(404, "not a file");
    auto real = opened_path(fd);
    // The open went by name, so a folder on the way may have become a link since the path was
    // resolved; the kernel's name shows where it led. The scope is asked again because a forbid
    // may have come in between.
    if (!real || *real != *canonical || !scope->is_allowed(*real)) return refusal(403, "forbidden: outside the allowed scope");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    answer.file = std::move(*canonical);
    answer.scope = std::move(scope);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const RangeDecision range = decide_range(range_header, size);
    answer.mime_type = local_file_mime_type(answer.file);
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    switch (range.answer) {
        case RangeAnswer::Unsatisfiable: {
            LocalFileAnswer refused = refusal(416, "range not satisfiable");
            refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return refused;
        }
        // For "bytes=70-" of 100 bytes: offset 70, length 30 and "bytes 70-99/100".
        case RangeAnswer::Partial:
            answer.status = 206;
            answer.offset = range.range.first;
            answer.length = range.range.length();
            answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                                             std::to_string(range.range.last) + "/" +
                                                             std::to_string(size));
            break;
        // Takes the size itself, because range.range holds its defaults here and its length()
        // would be 1.
        case RangeAnswer::Whole:
            answer.status = 200;
            answer.offset = 0;
            answer.length = size;
            break;
    }
    answer.headers.emplace_back("Content-Length", std::to_string(answer.length));
    return answer;
}

}  // namespace shell
