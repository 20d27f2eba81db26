/*
 * Gives pixel formats and errors their text; whatever is not Rgba or Open takes the other wording.
 */
#include "strandel/frame.h"

#include "strandel/error.h"

namespace strandel {

std::string_view to_string(PixelFormat format) {
    return format == PixelFormat::Rgba ? "Rgba" : "Nv12";
}

std::string StrandelError::display() const {
    const char* prefix = kind == Kind::Open ? "failed to open input: " : "decode error: ";
    return prefix + text;
}

}  // namespace strandel
