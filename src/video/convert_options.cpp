/*
 * Reads the conversion options from JSON, as an object or a two-element array; both forms go
 * through one function, which checks the format before the chunk count and reports the first error
 * as text.
 */
#include "video/convert_options.h"

#include <vector>

namespace kelvoro {

using nlohmann::json;

std::string_view output_format_name(OutputFormat format) {
    return kOutputFormatNames[static_cast<std::size_t>(format)];
}

common::Expected<OutputFormat, std::string> json_to_output_format(const json& v) {
    // Built once. The position found is cast to the enum, so both must keep one order:
    // "proRes422Hq" is at 2, the value of ProRes422Hq.
    static const std::vector<std::string_view> names(kOutputFormatNames.begin(), kOutputFormatNames.end());
    auto index = json_to_enum_index(v, names, "OutputFormat");
    if (!index) return common::unexpected(index.error());
    return static_cast<OutputFormat>(*index);
}

namespace {

common::Expected<std::optional<std::uint32_t>, std::string> read_hap_chunks(const json& v) {
    // Null means no count was asked for; a count of 0 is kept here and refused when the arguments
    // are built.
    if (v.is_null()) return std::optional<std::uint32_t>{};
    auto n = json_to_u32(v);
    if (!n) return common::unexpected(n.error());
    return std::optional<std::uint32_t>(*n);
}

common::Expected<ConvertOptions, std::string> make_options(const json& format, const json& chunks) {
    auto f = json_to_output_format(format);
    if (!f) return common::unexpected(f.error());
    auto c = read_hap_chunks(chunks);
    if (!c) return common::unexpected(c.error());
    return ConvertOptions{*f, *c};
}

}  // namespace

common::Expected<ConvertOptions, std::string> json_to_convert_options(const json& v) {
    static const json absent = nullptr;
    if (v.is_object()) {
        auto format = v.find("format");
        if (format == v.end()) return common::unexpected(std::string("missing field `format`"));
        auto chunks = v.find("hapChunks");
        // A missing chunk key is read like null, while a missing format is an error.
        return make_options(*format, chunks == v.end() ? absent : *chunks);
    }
    if (v.is_array()) {
        if (v.size() != 2)
            return common::unexpected("invalid length " + std::to_string(v.size()) +
                                      ", expected struct ConvertOptions with 2 elements");
        return make_options(v[0], v[1]);
    }
    return common::unexpected("invalid type: " + describe_json(v) + ", expected struct ConvertOptions");
}

}  // namespace kelvoro
