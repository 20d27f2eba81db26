#include "backend/ffmpeg/media_format.h"

#include <array>
#include <string_view>

#include "backend/ffmpeg/handles.h"
#include "backend/ffmpeg/input_file.h"
#include "strandel/media_format.h"

namespace strandel::ffmpeg {

namespace {

// Demuxers whose input names other files or addresses that they open in turn.
constexpr std::array<std::string_view, 13> kListFormats = {
    "concat",       // a list of files played one after another
    "dash",         // a manifest and the segments it names
    "hls",          // a playlist and the segments (and further playlists) it names
    "imf",          // a composition and the asset files it names
    "mlv",          // a recording continued in numbered files beside it
    "vobsub",       // a subtitle index and the data file beside it
    "sdp",          // a session description: the streams come from the network
    "rtsp",         // network streams
    "rtp",          //
    "sap",          //
    "lavfi",        // a filter graph, which can read any file
    "avisynth",     // scripts
    "vapoursynth",  //
};

// What the image-sequence demuxer reads as a pattern in a name: numbered files ("%03d") and
// wildcards.
constexpr std::string_view kPatternCharacters = "%*?[]{}";

bool is_list_format(std::string_view names) {
    for (;;) {
        const auto comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        for (std::string_view listed : kListFormats)
            if (name == listed) return true;
        if (comma == std::string_view::npos) return false;
        names.remove_prefix(comma + 1);
    }
}

StrandelError not_a_media_file(const AVInputFormat& format) {
    return StrandelError::open("not a media file: a list of other files or addresses (" + std::string(format.name) +
                               ")");
}

// The one of the format's comma-separated names that selects it again (av_find_input_format
// takes one name, and "mov" must select the demuxer named "mov,mp4,m4a,3gp,3g2,mj2").
std::optional<std::string> selecting_name(const AVInputFormat& format) {
    std::string_view names = format.name;
    for (;;) {
        const auto comma = names.find(',');
        std::string name(names.substr(0, comma));
        if (av_find_input_format(name.c_str()) == &format) return name;
        if (comma == std::string_view::npos) return std::nullopt;
        names.remove_prefix(comma + 1);
    }
}

// FFmpeg's probe, as avformat_open_input runs it over a reader: its error code (AVERROR_INVALIDDATA
// when no demuxer recognises the file), or 0 with `format` set.
int probe(AVIOContext* reader, const std::string& path, const AVInputFormat*& format) {
    format = nullptr;
    const int rc = av_probe_input_buffer2(reader, &format, path.c_str(), nullptr, 0, 0);
    if (rc < 0) return rc;
    return format != nullptr ? 0 : AVERROR_INVALIDDATA;
}

}  // namespace

bool reads_other_inputs(const AVInputFormat& format, const std::string& path) {
    if (is_list_format(format.name)) return true;
    // Demuxers that open their input by name themselves; of those a probe over a reader can
    // choose only the image-sequence one, which reads a single image unless the name is a pattern.
    if ((format.flags & AVFMT_NOFILE) == 0) return false;
    if (std::string_view(format.name) != "image2") return true;
    return path.find_first_of(kPatternCharacters) != std::string::npos;
}

Result<const AVInputFormat*> probe_media_format(AVIOContext* reader, const std::string& path) {
    const AVInputFormat* format = nullptr;
    if (const int rc = probe(reader, path, format); rc < 0) return fail(open_error(rc));
    if (reads_other_inputs(*format, path)) return fail(not_a_media_file(*format));
    return format;
}

}  // namespace strandel::ffmpeg

namespace strandel {

Result<std::optional<std::string>> find_media_format(const std::string& path) {
    auto file = ffmpeg::InputFile::open(path);
    if (!file) return fail(std::move(file).error());
    auto reader = (*file)->reader();
    if (!reader) return fail(std::move(reader).error());
    const AVInputFormat* format = nullptr;
    const int rc = ffmpeg::probe(reader->get(), path, format);
    if (rc == AVERROR_INVALIDDATA) return std::optional<std::string>{};  // the tool fails on it as it would
    if (rc < 0) return fail(ffmpeg::open_error(rc));
    if (ffmpeg::reads_other_inputs(*format, path)) return fail(ffmpeg::not_a_media_file(*format));
    auto name = ffmpeg::selecting_name(*format);
    if (!name) return fail(StrandelError::open("no name selects the format " + std::string(format->name)));
    return name;
}

}  // namespace strandel
