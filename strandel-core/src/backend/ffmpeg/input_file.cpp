#include "backend/ffmpeg/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/ffmpeg/handles.h"

namespace strandel::ffmpeg {

namespace {

// FFmpeg's own buffer size for files.
constexpr int kReaderBufferBytes = 32 * 1024;

// What one reader knows: the shared descriptor and its own position.
struct ReaderState {
    int descriptor;
    std::int64_t position = 0;
};

int read_at(void* opaque, std::uint8_t* buffer, int size) {
    auto& state = *static_cast<ReaderState*>(opaque);
    for (;;) {
        const ssize_t got = ::pread(state.descriptor, buffer, static_cast<std::size_t>(size), state.position);
        if (got > 0) {
            state.position += got;
            return static_cast<int>(got);
        }
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_to(void* opaque, std::int64_t offset, int whence) {
    auto& state = *static_cast<ReaderState*>(opaque);
    struct stat info {};
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            if (::fstat(state.descriptor, &info) != 0) return AVERROR(errno);
            return info.st_size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += state.position;
            break;
        case SEEK_END:
            if (::fstat(state.descriptor, &info) != 0) return AVERROR(errno);
            offset += info.st_size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    state.position = offset;
    return offset;
}

}  // namespace

void ReaderFreer::operator()(AVIOContext* reader) const {
    delete static_cast<ReaderState*>(reader->opaque);
    av_freep(&reader->buffer);
    avio_context_free(&reader);
}

InputFile::InputFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

InputFile::~InputFile() {
    ::close(descriptor_);
}

Result<std::shared_ptr<const InputFile>> InputFile::open(const std::string& path) {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came; the flag is cleared
    // again once the file is known to be a regular one.
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return fail(open_error(AVERROR(errno)));
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        const int code = AVERROR(errno);
        ::close(descriptor);
        return fail(open_error(code));
    }
    // A pipe or a device has no start to go back to: each reader would take other parts of one
    // stream.
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return fail(StrandelError::open("not a regular file"));
    }
    // Reads block as they do for any regular file: one that met EAGAIN would fail.
    if (const int flags = ::fcntl(descriptor, F_GETFL);
        flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int code = AVERROR(errno);
        ::close(descriptor);
        return fail(open_error(code));
    }
    return std::shared_ptr<const InputFile>(new InputFile(descriptor, path));
}

Result<ReaderHandle> InputFile::reader() const {
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReaderBufferBytes));
    if (buffer == nullptr) return fail(open_error(AVERROR(ENOMEM)));
    auto* state = new ReaderState{descriptor_};
    AVIOContext* reader = avio_alloc_context(buffer, kReaderBufferBytes, 0, state, read_at, nullptr, seek_to);
    if (reader == nullptr) {
        delete state;
        av_free(buffer);
        return fail(open_error(AVERROR(ENOMEM)));
    }
    return ReaderHandle(reader);
}

}  // namespace strandel::ffmpeg
