// The request of a conversion: its target format and the optional HAP chunk count, with the
// reader of the command argument "options". Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "core/args.h"

namespace kelvoro {

// The conversion target, in the order of its JSON names.
enum class OutputFormat : std::uint8_t { H264, ProRes422, ProRes422Hq, ProRes4444, Hap, HapAlpha, HapQ };

inline constexpr std::array<std::string_view, 7> kOutputFormatNames = {
    "h264", "proRes422", "proRes422Hq", "proRes4444", "hap", "hapAlpha", "hapQ"};

// The JSON name of a format ("proRes422Hq", ...).
std::string_view output_format_name(OutputFormat format);

struct ConvertOptions {
    OutputFormat format = OutputFormat::H264;
    // Used only by the HAP formats; the accepted range is checked when the arguments are built.
    std::optional<std::uint32_t> hap_chunks;

    bool operator==(const ConvertOptions&) const = default;
};

// A format written as its name or as {"name": null}.
common::Expected<OutputFormat, std::string> json_to_output_format(const nlohmann::json& v);

// {"format", "hapChunks"?} (other keys ignored) or [format, hapChunks-or-null].
common::Expected<ConvertOptions, std::string> json_to_convert_options(const nlohmann::json& v);

template <>
struct ArgConverter<ConvertOptions> {
    static auto convert(const nlohmann::json& v) { return json_to_convert_options(v); }
};

}  // namespace kelvoro
