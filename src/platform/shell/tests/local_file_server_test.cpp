/*
 * Follows a request for a local file from its percent-encoded path and Range header to the bytes
 * that are read back. The first tests take the two parsing steps alone: decide_range for the
 * header and requested_file_path for the path. The fixture tests then call open_local_file with a
 * scope on real files and check the status, the headers and the stream. The scope is shared with
 * the answers already given, so a file forbidden later also stops the transfers that are under
 * way.
 */
#include "platform/shell/local_file_server.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using namespace shell;

namespace {

// A header that cannot be understood, or that asks for several ranges, falls back to the whole
// file; only a well-formed range with nothing to send is unsatisfiable. "bytes=-10" counts from
// the end, so 100 bytes give 90 to 99, and an end past the file is cut to its last byte, as in
// 90-500 giving 90 to 99.
TEST(LocalFileRanges, HeadersAgainstTheFileSize) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        RangeAnswer answer;
        // Both ends are inclusive, and they are compared only for Partial; the zeros in the other
        // rows are fillers. The row with 18446744073709551616 is 2^64, one more than this type
        // holds, and the last row starts at 2^31, past a signed 32-bit offset.
        std::uint64_t first, last;
    } cases[] = {
        {std::nullopt, 100, RangeAnswer::Whole, 0, 0},
        {"bytes=0-", 100, RangeAnswer::Partial, 0, 99},
        {"bytes=10-19", 100, RangeAnswer::Partial, 10, 19},
        {"bytes=90-500", 100, RangeAnswer::Partial, 90, 99},
        {"bytes=-10", 100, RangeAnswer::Partial, 90, 99},
        {"bytes=-500", 100, RangeAnswer::Partial, 0, 99},
        {" bytes= 5 - 6 ", 100, RangeAnswer::Partial, 5, 6},
        {"bytes=99-99", 100, RangeAnswer::Partial, 99, 99},
        {"bytes=100-", 100, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=5-4", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=0-1,5-6", 100, RangeAnswer::Whole, 0, 0},
        {"items=0-1", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=a-b", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=-", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=18446744073709551616-", 100, RangeAnswer::Whole, 0, 0},
        {"bytes=2147483648-2147483657", 4294967296ULL, RangeAnswer::Partial, 2147483648ULL, 2147483657ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header.value_or("(none)")));
        const RangeDecision d = decide_range(c.header, c.size);
        EXPECT_EQ(d.answer, c.answer);
        if (c.answer == RangeAnswer::Partial) {
            EXPECT_EQ(d.range.first, c.first);
            EXPECT_EQ(d.range.last, c.last);
        }
    }
}

// Decoding leaves ".." in place, as the "/tmp/../etc/passwd" row shows, so the result must still
// go through the scope. An encoded NUL or a broken escape gives no path at all, since a NUL would
// cut the name short in C calls.
TEST(LocalFilePaths, TheWholePathIsPercentEncoded) {
    struct Case {
        std::string_view request;
        std::optional<std::string> path;
    } cases[] = {
        {"/%2Ftmp%2Fa%20b%C3%A9%23%3F.mp4", "/tmp/a bé#?.mp4"},
        {"/tmp/a%20b.mp4", "/tmp/a b.mp4"},  // segments encoded one by one work too
        {"/%2Ftmp%2F..%2Fetc%2Fpasswd", "/tmp/../etc/passwd"},
        {"/%2Ftmp%2Fa%00b", std::nullopt},
        {"/%2Ftmp%2Fa%2", std::nullopt},
        {"/%2Ftmp%2Fa%zz", std::nullopt},
        {"/relative%2Fx", "/relative/x"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request));
        auto p = requested_file_path(c.request);
        // Stops the test on a mismatch, so that *c.path below is read only when it holds a value.
        ASSERT_EQ(p.has_value(), c.path.has_value());
        if (p) {
            EXPECT_EQ(p->string(), *c.path);
        }
    }
}

// Encodes the separators as well, so "/tmp/a b" becomes "/%2Ftmp%2Fa%20b": one leading slash and a
// single encoded segment.
std::string encoded(const fs::path& p) {
    std::string out = "/";
    // Read as unsigned because a negative char is not valid input for isalnum, and would print as
    // more than two hex digits.
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for "%", two digits and the closing NUL.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Takes over the caller's reference to the stream and drops it at the end, also after a read
// error, so the stream must not be used afterwards.
std::string read_stream(GInputStream* stream) {
    std::string out;
    char buf[7];  // small reads cross the range's end
    for (;;) {
        GError* error = nullptr;
        // A read may return fewer bytes than asked for, so only n bytes are appended; 0 marks the
        // end and a negative value an error. With this buffer a range of ten bytes takes at least
        // two reads.
        const gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, &error);
        if (n < 0) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return out;
}

// Compares names exactly, including letter case, and returns the first match.
std::optional<std::string> header(const LocalFileAnswer& a, std::string_view name) {
    for (const auto& [k, v] : a.headers)
        if (k == name) return v;
    return std::nullopt;
}

// A scope whose "$TEMP" is `allowed`, with a file granted from `outside` and others left out.
class LocalFileServer : public ::testing::Test {
protected:
    LocalFileServer() {
        fs::create_directories(allowed / "sub");
        fs::create_directories(outside.path());
        // The space, the é, the "#" and the "?" would all break or cut a request path if they were
        // not encoded.
        std::ofstream(allowed / "clip é #1?.mp4") << body;
        std::ofstream(outside / "secret.mov") << "secret";
        std::ofstream(outside / "granted.mov") << body;
        // The link and the FIFO both lie in the folder that the pattern covers, yet neither may be
        // served: the link leads out of the scope, and the FIFO is no regular file.
        fs::create_symlink(outside / "secret.mov", allowed / "link-out.mov");
        ::mkfifo((allowed / "fifo.mp4").c_str(), 0600);
        // Only this one file is granted, so its neighbour secret.mov shows that the grant does not
        // spread to the folder.
        EXPECT_TRUE(scope->allow_file(outside / "granted.mov"));
    }

    // The order of the members matters: `allowed` is built from `root` and `scope` from `allowed`,
    // and members are initialised in the order they are declared.
    test_support::TempDir root, outside;
    fs::path allowed = root / "temp";
    std::shared_ptr<LocalFileScope> scope = std::make_shared<LocalFileScope>(
        std::vector<std::string>{"$TEMP/**"}, LocalFileScope::Variables{{"$TEMP", allowed}});
    // 36 bytes, with the digits at offsets 0 to 9 and the letters from 10 on, so a wrong offset
    // shows at once: "bytes=10-19" must read "abcdefghij".
    const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
};

TEST_F(LocalFileServer, ServesAllowedFilesWholeOrByRange) {
    for (const fs::path& file : {allowed / "clip é #1?.mp4", outside / "granted.mov"}) {
        SCOPED_TRACE(file);
        auto whole = open_local_file(scope, encoded(file), std::nullopt);
        ASSERT_TRUE(whole.ok()) << whole.status << " " << whole.reason;
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(header(whole, "Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
        EXPECT_FALSE(header(whole, "Content-Range"));
        // take_stream hands over a reference that read_stream releases.
        EXPECT_EQ(read_stream(whole.take_stream()), body);

        auto part = open_local_file(scope, encoded(file), "bytes=10-19");
        ASSERT_TRUE(part.ok());
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(header(part, "Content-Range"), "bytes 10-19/36");
        EXPECT_EQ(header(part, "Content-Length"), "10");
        EXPECT_EQ(read_stream(part.take_stream()), "abcdefghij");

        auto tail = open_local_file(scope, encoded(file), "bytes=-3");
        EXPECT_EQ(tail.status, 206);
        EXPECT_EQ(read_stream(tail.take_stream()), "xyz");
    }
    auto answer = open_local_file(scope, encoded(allowed / "clip é #1?.mp4"), std::nullopt);
    EXPECT_EQ(answer.mime_type, "video/mp4");
}

TEST_F(LocalFileServer, RefusesEverythingOutsideTheScope) {
    // 403 stands for a path the scope does not cover or that cannot be decoded; 404 for one inside
    // the scope that leads to no regular file.
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {encoded(outside / "secret.mov"), 403},
        {encoded(allowed.string() + "/../" + outside.path().filename().string() + "/secret.mov"), 403},
        {encoded(allowed / "sub" / ".." / ".." / outside.path().filename() / "secret.mov"), 403},
        {encoded(allowed / "link-out.mov"), 403},
        {"/etc/passwd", 403},
        {"/%2Fetc%2F%2E%2E%2Fetc%2Fpasswd", 403},
        {"/relative.mp4", 403},
        {"/%2Ftmp%2Fa%00b", 403},
        {encoded(allowed / "absent.mp4"), 404},
        {encoded(allowed / "sub"), 404},
        {encoded(allowed / "fifo.mp4"), 404},  // never blocks on a FIFO
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // The range would be valid for any file that is not empty, so the refusal has to come from
        // the path.
        auto a = open_local_file(scope, c.request, "bytes=0-");
        EXPECT_FALSE(a.ok());
        EXPECT_EQ(a.status, c.status);
        // A refused answer must not hold an open descriptor.
        EXPECT_EQ(a.fd, -1);
    }
    // Without a scope nothing is served, not even a file the fixture's scope allows.
    EXPECT_EQ(open_local_file(nullptr, encoded(allowed / "clip é #1?.mp4"), std::nullopt).status, 403);
}

TEST_F(LocalFileServer, AForbiddenFileIsNeverServedAgain) {
    const fs::path granted = outside / "granted.mov";
    ASSERT_TRUE(scope->forbid_file(granted));
    EXPECT_EQ(open_local_file(scope, encoded(granted), std::nullopt).status, 403);
    // The grant is accepted, but the next request still gets 403: the refusal is permanent for
    // this scope.
    ASSERT_TRUE(scope->allow_file(granted));
    EXPECT_EQ(open_local_file(scope, encoded(granted), std::nullopt).status, 403);
}

// A withdrawn grant ends the transfers of its file that are under way: the stream stops at the
// next piece, whichever name the file was opened by.
TEST_F(LocalFileServer, AForbiddenFileEndsItsTransfersUnderWay) {
    const fs::path granted = outside / "granted.mov";
    fs::create_symlink(granted, outside / "link.mov");
    ASSERT_TRUE(scope->allow_file(outside / "link.mov"));
    // One answer is read directly and the other through its GInputStream, so both ways of sending
    // are covered as well as both names.
    auto a = open_local_file(scope, encoded(granted), std::nullopt);
    auto b = open_local_file(scope, encoded(outside / "link.mov"), "bytes=1-");
    ASSERT_TRUE(a.ok() && b.ok());
    char piece[4];
    // Reading four bytes first makes sure the transfer has begun before the grant is withdrawn.
    ASSERT_EQ(a.read_piece(piece, sizeof piece), 4);
    GInputStream* stream = b.take_stream();
    ASSERT_EQ(g_input_stream_read(stream, piece, sizeof piece, nullptr, nullptr), 4);

    scope->forbid_canonical_file(fs::canonical(granted));
    // The end looks like an ordinary end of file: 0 bytes and no error. read_stream below would
    // record a failure if the stream reported an error instead.
    EXPECT_EQ(a.read_piece(piece, sizeof piece), 0);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(read_stream(stream), "");
}

// The last byte of the 36 is number 35, so a range from 36 starts just past the end. The asterisk
// takes the place of the range, and the size tells the client what it could ask for.
TEST_F(LocalFileServer, UnsatisfiableRangeNamesTheSize) {
    auto a = open_local_file(scope, encoded(allowed / "clip é #1?.mp4"), "bytes=36-");
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(header(a, "Content-Range"), "bytes */36");
}

// A large file is streamed: the answer holds a descriptor, not the bytes, and a range deep
// inside it reads back exactly.
TEST_F(LocalFileServer, LargeFilesAreStreamedFromTheirOffset) {
    const fs::path big = allowed / "big.mp4";
    {
        std::ofstream out(big);
        out << "head";
    }
    // 3 GiB is more than a signed 32-bit number can hold, so an offset cut to 32 bits anywhere on
    // the way would fail here.
    const std::uint64_t size = 3ULL * 1024 * 1024 * 1024;  // sparse: takes no disk space
    fs::resize_file(big, size);
    {
        // The inner block closes the file, and so flushes it, before it is opened for serving.
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 5));
        f << "tail!";
    }
    // Starts three bytes before "tail!": those three come from the hole and read as zeros, and the
    // range runs to the last byte.
    auto a = open_local_file(scope, encoded(big), "bytes=" + std::to_string(size - 8) + "-");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(header(a, "Content-Range"),
              "bytes " + std::to_string(size - 8) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    // The length is given because the text starts with NUL bytes, at which a plain literal would
    // end.
    EXPECT_EQ(read_stream(a.take_stream()), std::string("\0\0\0tail!", 8));
}

}  // namespace
