// The local-file scheme ("asset://localhost/<percent-encoded absolute path>"): the page loads
// files on disk through it, within the local-file scope. Every request is decoded, made
// canonical and checked against the scope before the file is opened; the opened file is
// checked once more by what it really is, so a link swapped in meanwhile gets nothing. Byte
// ranges are answered with 206 and streamed from the file, never read into memory whole, and a
// transfer ends early once the scope forbids its file (a withdrawn grant). Plain C++ except the
// stream, which is a GInputStream; any thread, one answer on one thread at a time (a stream is
// read on WebKit's threads).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/shell/local_file_scope.h"

typedef struct _GInputStream GInputStream;

namespace shell {

// The scheme's name, as the page writes it before "://".
inline constexpr const char* kLocalFileScheme = "asset";

// A byte range as a Range header asks for it, against a file of `size` bytes.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

struct RangeDecision {
    RangeAnswer answer = RangeAnswer::Whole;
    ByteRange range;  // for Partial
};

// Reads one "bytes=first-last", "bytes=first-" or "bytes=-suffix" header. No header, another
// unit, several ranges or a malformed header answer the whole file (a server may ignore a
// Range header); a well-formed range that starts past the end is unsatisfiable.
RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size);

// The file path a request path names: the percent-decoded path, one leading "/" dropped when
// the rest is itself absolute (the page encodes the whole path, its "/"s included). None when
// the decoding fails (a bad escape, an encoded NUL) or the result is not absolute.
std::optional<std::filesystem::path> requested_file_path(std::string_view request_path);

// The MIME type the answer carries, from the file's extension.
std::string local_file_mime_type(const std::filesystem::path& path);

// The answer to one request. On success `fd` is the opened file, owned by the answer, and its
// body is the `length` bytes from `offset`.
struct LocalFileAnswer {
    int status = 500;
    std::string reason;  // the body of a refusal
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> headers;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::filesystem::path file;                    // the canonical path the file was opened as
    std::shared_ptr<const LocalFileScope> scope;  // that decided, and is asked again before each piece

    LocalFileAnswer() = default;
    LocalFileAnswer(LocalFileAnswer&& other) noexcept;
    LocalFileAnswer& operator=(LocalFileAnswer&& other) = delete;
    LocalFileAnswer(const LocalFileAnswer&) = delete;
    ~LocalFileAnswer();

    bool ok() const { return fd >= 0; }
    // Reads the body's next piece, at most `size` bytes, with pread (no shared file position);
    // `offset` and `length` move on. 0 once the body is done, the file got shorter or the scope
    // forbids the file by now; -1 with errno set when the read fails.
    ssize_t read_piece(void* buffer, std::size_t size);
    // A stream of the body that reads it with read_piece; it owns the answer from now on.
    GInputStream* take_stream();
};

// Decides and opens: 403 outside the scope or without one (nothing is opened), 404 for a path
// that does not name a readable regular file, 416 for an unsatisfiable range, else 200 or 206.
LocalFileAnswer open_local_file(std::shared_ptr<const LocalFileScope> scope, std::string_view request_path,
                                std::optional<std::string_view> range_header);

}  // namespace shell
