// Small text readers shared by the tool jobs: UTF-8 checks and lossy decoding of tool output,
// and the strict number grammars used for ffprobe reports and ffmpeg progress values.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvoro {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A decimal floating-point text: optional sign, digits with an optional fraction and
// exponent, or the words inf, infinity and nan in any letter case. No surrounding blanks.
std::optional<double> parse_decimal_f64(std::string_view text);

// An optional "+" and decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The text without white space at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace kelvoro
