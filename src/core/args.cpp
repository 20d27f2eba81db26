/*
 * Converts single JSON values to C++ types and words the rejection when one does not fit.
 * Args::arg looks a key up with find, hands the value to the converter for the wanted type, and
 * wraps a converter's error in invalid_text, or answers missing_text when there is no such key.
 * The converters know nothing of keys or commands; they describe only the value and what was
 * expected. Errors travel as returned strings.
 */
#include "core/args.h"

#include <cmath>
#include <limits>

namespace kelvoro {

using nlohmann::json;

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::number_integer: return "integer `" + v.dump() + "`";
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        // Reached by the library's remaining kinds, binary and discarded values.
        default: return "value";
    }
}

namespace {
std::string mismatch(const json& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

// A wrong kind gives "invalid type" and a whole number out of range gives "invalid value". For
// u32, 5000000000 exceeds 4294967295 and is an invalid value, while 1.0 is a floating point number
// and so an invalid type.
common::Expected<std::uint64_t, std::string> unsigned_in_range(const json& v, std::uint64_t max,
                                                               std::string_view expected) {
    // Only integers written without fraction or exponent parse as integers; a negative one is
    // out of range.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return common::unexpected("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
        return n;
    }
    // Signed storage can hold a non-negative number when the value was built in code rather than
    // parsed. The sign is checked before the cast, since -1 would become the largest uint64 and
    // pass the u64 limit.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_number_integer())
        return common::unexpected("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return common::unexpected(mismatch(v, expected));
}
}  // namespace

common::Expected<std::uint64_t, std::string> json_to_u64(const json& v) {
    return unsigned_in_range(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

common::Expected<std::uint32_t, std::string> json_to_u32(const json& v) {
    auto r = unsigned_in_range(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!r) return common::unexpected(r.error());
    // The limit passed above makes this narrowing lossless.
    return static_cast<std::uint32_t>(*r);
}

// Whole numbers are accepted too: 3 becomes 3.0.
common::Expected<double, std::string> json_to_f64(const json& v) {
    if (!v.is_number()) return common::unexpected(mismatch(v, "f64"));
    return v.get<double>();
}

common::Expected<float, std::string> json_to_f32(const json& v) {
    if (!v.is_number()) return common::unexpected(mismatch(v, "f32"));
    return static_cast<float>(v.get<double>());
}

common::Expected<bool, std::string> json_to_bool(const json& v) {
    if (!v.is_boolean()) return common::unexpected(mismatch(v, "a boolean"));
    return v.get<bool>();
}

common::Expected<std::string, std::string> json_to_string(const json& v) {
    if (!v.is_string()) return common::unexpected(mismatch(v, "a string"));
    return v.get<std::string>();
}

common::Expected<std::size_t, std::string> json_to_enum_index(const json& v,
                                                             const std::vector<std::string_view>& names,
                                                             std::string_view type_name) {
    // Run only for an unknown name. Three names read "one of `a`, `b`, or `c`".
    auto expected_text = [&] {
        std::string s = "one of ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) s += i + 1 == names.size() ? ", or " : ", ";
            s += "`" + std::string(names[i]) + "`";
        }
        return s;
    };
    const json* name = nullptr;
    if (v.is_string()) {
        name = &v;
    } else if (v.is_object()) {
        // {"a": null} means the same as "a"; an empty object or a second key is refused, and so is
        // any value but null.
        if (v.size() != 1) return common::unexpected("invalid value: map, expected enum " + std::string(type_name));
        auto it = v.begin();
        if (!it.value().is_null()) return common::unexpected(mismatch(it.value(), "unit variant"));
        // The key is copied into a JSON value that outlives this branch, because name points at it
        // until the function returns. The next object read on the same thread overwrites it.
        static thread_local json key;
        key = it.key();
        name = &key;
    } else {
        return common::unexpected(mismatch(v, "enum " + std::string(type_name)));
    }
    const auto& s = name->get_ref<const std::string&>();
    // The comparison is exact, including case, and the answer is a position in names, so
    // reordering that list changes the result.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return i;
    return common::unexpected("unknown variant `" + s + "`, expected " + expected_text());
}

// Arguments that are not an object make every key look missing. A key holding null is found, and
// its converter decides. The pointer refers into object_ and is good only while that stays in
// place.
const json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

// For key "path" of command "open" this reads "invalid args `path` for command `open`: command
// open missing required key path".
std::string Args::missing_text(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ +
           "`: command " + command_ + " missing required key " + std::string(key);
}

std::string Args::invalid_text(std::string_view key, const std::string& why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why;
}

}  // namespace kelvoro
