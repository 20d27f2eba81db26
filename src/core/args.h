// Reading a command's JSON arguments by key into typed values, with the plain-text rejection
// texts of the shell for a missing or mistyped key. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace kelvoro {

// Conversion of one JSON value; the error is a description of the mismatch.
template <class T>
struct ArgConverter;  // specialise with: static common::Expected<T, std::string> convert(const nlohmann::json&)

common::Expected<std::uint64_t, std::string> json_to_u64(const nlohmann::json& v);
common::Expected<std::uint32_t, std::string> json_to_u32(const nlohmann::json& v);
common::Expected<double, std::string> json_to_f64(const nlohmann::json& v);
common::Expected<float, std::string> json_to_f32(const nlohmann::json& v);
common::Expected<bool, std::string> json_to_bool(const nlohmann::json& v);
common::Expected<std::string, std::string> json_to_string(const nlohmann::json& v);

// An enumeration written as one of its value names, or as an object whose only key is such a
// name with the value null. `names` lists the value names in declaration order; the answer
// is the index of the matched name.
common::Expected<std::size_t, std::string> json_to_enum_index(const nlohmann::json& v,
                                                             const std::vector<std::string_view>& names,
                                                             std::string_view type_name);

// A short description of a JSON value for mismatch texts ("string \"x\"", "floating point `1.5`").
std::string describe_json(const nlohmann::json& v);

template <> struct ArgConverter<std::uint64_t> { static auto convert(const nlohmann::json& v) { return json_to_u64(v); } };
template <> struct ArgConverter<std::uint32_t> { static auto convert(const nlohmann::json& v) { return json_to_u32(v); } };
template <> struct ArgConverter<double> { static auto convert(const nlohmann::json& v) { return json_to_f64(v); } };
template <> struct ArgConverter<float> { static auto convert(const nlohmann::json& v) { return json_to_f32(v); } };
template <> struct ArgConverter<bool> { static auto convert(const nlohmann::json& v) { return json_to_bool(v); } };
template <> struct ArgConverter<std::string> { static auto convert(const nlohmann::json& v) { return json_to_string(v); } };

// The arguments of one call, and the page that sent it. `arg<T>(key)` answers the value or the
// shell's plain text naming the key and the command.
class Args {
public:
    Args(std::string command, nlohmann::json object, std::uint64_t page = 0)
        : command_(std::move(command)), object_(std::move(object)), page_(page) {}

    template <class T>
    common::Expected<T, std::string> arg(std::string_view key) const {
        const nlohmann::json* v = find(key);
        if (!v) return common::unexpected(missing_text(key));
        auto r = ArgConverter<T>::convert(*v);
        if (!r) return common::unexpected(invalid_text(key, r.error()));
        return std::move(r).value();
    }

    const std::string& command() const { return command_; }
    const nlohmann::json& object() const { return object_; }
    // The page that sent the call (`AppHandle::current_page` as it arrived).
    std::uint64_t page() const { return page_; }

private:
    const nlohmann::json* find(std::string_view key) const;
    std::string missing_text(std::string_view key) const;
    std::string invalid_text(std::string_view key, const std::string& why) const;

    std::string command_;
    nlohmann::json object_;
    std::uint64_t page_;
};

}  // namespace kelvoro
