// One stream of one media file, demuxed and decoded: the open input, the chosen stream, its
// opened decoder and the end-of-stream flag, with the receive-and-feed loop that both the video
// and the audio decoder run. Owned and used by a single thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "backend/ffmpeg/handles.h"
#include "backend/ffmpeg/input_file.h"
#include "strandel/error.h"

namespace strandel::ffmpeg {

// How many threads a decoder may use.
enum class DecoderThreads {
    Default,   // FFmpeg's defaults (one thread)
    Auto,      // FFmpeg's automatic count, with every thread type the codec supports
    Playback,  // what playing the stream in real time needs, with room to spare (below)
};

// The thread count for playing a stream in real time: two threads for each 1920 x 1080 x 30
// pixels a second, at least two, never more than `automatic` (FFmpeg's automatic count); that
// count itself when the frame rate is unknown. Each frame thread holds pictures of its own, so
// threads beyond what playback needs cost memory (a 1080p HAP picture is 8 MB) and delay the
// first frame without making playback keep pace any better.
int playback_thread_count(int width, int height, double frames_per_second, int automatic);

// FFmpeg's automatic thread count on this machine: one per core and one more, at most 16; 1 on
// a single core.
int automatic_thread_count();

// Where the media's times start, in FFmpeg's microseconds: the container's start time, else the
// earliest start among its streams. Files whose clock starts later (MPEG transport and program
// streams: a muxer's delay, a broadcast or camera clock) are played from that start; 0 when no
// start is known (a raw stream) or it lies before 0 (an encoder's delay written as times before
// the first picture), so such files keep the times they carry.
std::int64_t media_start_of(const AVFormatContext& input);

// How long opening a file may take, its stream information included: far beyond what a media
// file on a local disk needs, and an end for a demuxer that would wait or spin on its own.
inline constexpr std::chrono::milliseconds kOpenBound{15'000};

class StreamDecoder {
public:
    // Opens the file and the best stream of the given type with its decoder (no options besides
    // the thread count). None when the file has no such stream; Open errors otherwise. Only that
    // file is read: a format that lists other files or addresses (a playlist, a manifest, a list
    // of files) fails at once as "not a media file", and any other file or address a file names
    // is refused. An open that has not read the stream's information within `open_bound` ends
    // with the Open error "not opened within {bound}".
    // Threaded decoding changes no decoded byte, only how soon the frames come.
    static Result<std::optional<StreamDecoder>> open(const std::string& path, AVMediaType type,
                                                     DecoderThreads threads = DecoderThreads::Default);
    // The same over a file already open: reads it from its start, through a reader of its own.
    static Result<std::optional<StreamDecoder>> open(std::shared_ptr<const InputFile> file, AVMediaType type,
                                                     DecoderThreads threads = DecoderThreads::Default,
                                                     std::chrono::milliseconds open_bound = kOpenBound);

    // The next decoded frame; a null handle once the stream is over; Decode errors for read and
    // send failures (the next call goes on with the next packet). A packet the decoder rejects
    // as invalid data is skipped: decoding goes on with the next one.
    Result<FrameHandle> next_decoded_frame();

    // Flushes the decoder and clears the end-of-stream flag after a successful seek. A video
    // stream then skips its packets up to the first key frame: a seek can land between key
    // frames (a transport stream's seeks land on any packet), and the pictures before the next
    // key frame cannot be decoded, so reading past them costs the demuxer alone.
    void restart_after_seek();

    AVFormatContext* input() const { return input_.get(); }
    // The file the input reads.
    const std::shared_ptr<const InputFile>& file() const { return file_; }
    AVCodecContext* codec() const { return codec_.get(); }
    int stream_index() const { return stream_index_; }
    AVRational time_base() const { return time_base_; }
    // The media's start (media_start_of), found once at open; every time the engine hands out
    // counts from it.
    std::int64_t media_start() const { return media_start_; }
    // A timestamp of this stream in seconds from the media's start; 0 without a timestamp.
    double seconds_from_start(std::int64_t ts) const;
    // The stream's timestamp of `seconds` from the media's start, rounded to the nearest tick
    // (microseconds for a stream without a usable time base).
    std::int64_t timestamp_at(double seconds) const;
    bool end_of_stream() const { return end_of_stream_; }
    // Packets the decoder rejected as invalid data and that were skipped.
    std::uint64_t rejected_packets() const { return rejected_packets_; }

private:
    StreamDecoder(std::shared_ptr<const InputFile> file, ReaderHandle reader, FormatHandle input, int stream_index,
                  CodecHandle codec);

    // Reads one packet and feeds it to the decoder, or marks the end of the input.
    VoidResult feed_one_packet();
    // Counts a skipped packet; the first one of the stream is reported on standard error.
    void note_rejected_packet(int code);

    // Declared before the input, which reads through them until it is closed.
    std::shared_ptr<const InputFile> file_;
    ReaderHandle reader_;
    FormatHandle input_;
    int stream_index_ = -1;
    AVRational time_base_{0, 1};
    std::int64_t media_start_ = 0;
    std::int64_t start_in_stream_ = 0;  // media_start_ in the stream's time base
    CodecHandle codec_;
    bool end_of_stream_ = false;
    // Since the last seek, no key frame of the stream has been read yet (video only).
    bool before_key_frame_ = false;
    std::uint64_t rejected_packets_ = 0;
};

}  // namespace strandel::ffmpeg
