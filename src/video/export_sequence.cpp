#include "video/export_sequence.h"

#include <system_error>
#include <vector>

#include "video/paths.h"
#include "video/text_parse.h"

namespace kelvoro {

namespace fs = std::filesystem;

common::Expected<ImageSequenceFormat, std::string> json_to_image_sequence_format(const nlohmann::json& v) {
    static const std::vector<std::string_view> names(kImageSequenceFormatNames.begin(),
                                                     kImageSequenceFormatNames.end());
    auto index = json_to_enum_index(v, names, "ImageSequenceFormat");
    if (!index) return common::unexpected(index.error());
    return static_cast<ImageSequenceFormat>(*index);
}

std::string_view image_sequence_extension(ImageSequenceFormat format) {
    return kImageSequenceFormatNames[static_cast<std::size_t>(format)];
}

namespace {

AppResult<std::string> usable_stem(const fs::path& source) {
    auto stem = file_stem(source);
    if (!stem || stem->empty() || !is_valid_utf8(*stem)) return fail(ErrorCode::InvalidSourcePath);
    return *stem;
}

AppError listing_failed(const std::error_code& ec) {
    return AppError::internal("could not read the image sequence output: " + ec.message());
}

// The names of the frame files, taken before anything is renamed.
AppResult<std::vector<fs::path>> list_frame_files(const fs::path& folder, std::string_view extension) {
    std::vector<fs::path> frames;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(listing_failed(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(listing_failed(ec));
        std::error_code type_ec;
        if (!fs::is_regular_file(it->path(), type_ec)) continue;
        auto name = it->path().filename().native();
        auto ext = name_extension(name);
        if (!ext || !is_valid_utf8(*ext) || *ext != extension) continue;
        frames.push_back(it->path());
    }
    if (ec) return fail(listing_failed(ec));
    return frames;
}

}  // namespace

AppResult<fs::path> image_sequence_output_dir(const fs::path& source) {
    auto stem = usable_stem(source);
    if (!stem) return fail(stem.error());
    return parent_or_current(source) / (*stem + "_frames");
}

AppStatus prefix_sequence_files(const fs::path& folder, std::string_view stem, std::string_view extension) {
    auto frames = list_frame_files(folder, extension);
    if (!frames) return fail(frames.error());
    for (const auto& frame : *frames) {
        const auto& name = frame.filename().native();
        if (!is_valid_utf8(name)) return fail(ErrorCode::InvalidSourcePath);
        std::error_code ec;
        fs::rename(frame, folder / (std::string(stem) + "_" + name), ec);
        if (ec) return fail(AppError::internal("could not finalise the image sequence file name: " + ec.message()));
    }
    return common::Unit{};
}

}  // namespace kelvoro
