// The operating system's text for an error number (errno or a returned code), for error details
// and diagnostic lines. Any thread (unlike std::strerror).
#pragma once

#include <string>
#include <system_error>

namespace common {

inline std::string os_error_text(int error_number) {
    return std::system_category().message(error_number);
}

}  // namespace common
