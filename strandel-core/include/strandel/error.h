// The engine's error (an open failure or a decode failure, each with a text) and the result type
// of every engine operation that can fail. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/expected.h"

namespace strandel {

struct StrandelError {
    enum class Kind : std::uint8_t {
        Open = 0,    // shown as "failed to open input: {text}"
        Decode = 1,  // shown as "decode error: {text}"
    };

    Kind kind = Kind::Decode;
    std::string text;

    static StrandelError open(std::string text) { return {Kind::Open, std::move(text)}; }
    static StrandelError decode(std::string text) { return {Kind::Decode, std::move(text)}; }

    // The display text: the kind's prefix followed by the text.
    std::string display() const;

    bool operator==(const StrandelError&) const = default;
};

template <class T>
using Result = common::Expected<T, StrandelError>;

// Success without a value, or a StrandelError.
using VoidResult = common::Status<StrandelError>;

inline VoidResult ok() { return common::Unit{}; }

inline common::Unexpected<StrandelError> fail(StrandelError error) {
    return common::unexpected(std::move(error));
}

}  // namespace strandel
