// A regular media file opened once for reading, and the readers FFmpeg demuxes it through. Every
// reader reads the file that was opened, whatever has become of its name since (deleted, renamed
// away, or another file renamed into its place): a decoder opened again over it goes on with the
// same bytes. Readers keep positions of their own; each is used by one thread, the file by any.
#pragma once

#include <memory>
#include <string>

#include "backend/ffmpeg/compat.h"
#include "strandel/error.h"

namespace strandel::ffmpeg {

struct ReaderFreer {
    void operator()(AVIOContext* reader) const;
};
// An FFmpeg I/O context over an InputFile, starting at its first byte.
using ReaderHandle = std::unique_ptr<AVIOContext, ReaderFreer>;

class InputFile {
public:
    // Opens `path` for reading; Open errors carry the system's text as FFmpeg words it, or "not a
    // regular file" for a pipe, a device or a folder (a pipe is refused without waiting for a
    // writer).
    static Result<std::shared_ptr<const InputFile>> open(const std::string& path);

    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The name the file was opened by: the demuxer takes hints from its extension.
    const std::string& path() const { return path_; }

    // A new seekable reader at the start of the file.
    Result<ReaderHandle> reader() const;

private:
    InputFile(int descriptor, std::string path);

    int descriptor_;
    std::string path_;
};

}  // namespace strandel::ffmpeg
