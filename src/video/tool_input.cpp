#include "video/tool_input.h"

#include <algorithm>

#include "strandel/media_format.h"

namespace kelvoro {

AppResult<std::optional<std::string>> tool_input_format(const std::filesystem::path& path, ErrorCode failure) {
    auto format = strandel::find_media_format(path.string());
    if (!format) return fail(AppError(failure).with_detail(std::move(format).error().text));
    return std::move(*format);
}

std::vector<std::string> with_input_format(std::vector<std::string> args, const std::optional<std::string>& format) {
    if (!format) return args;
    const auto input = std::find(args.begin(), args.end(), "-i");
    args.insert(input == args.end() ? args.begin() : input, {"-f", *format});
    return args;
}

}  // namespace kelvoro
