#include "video/convert.h"

#include <sys/stat.h>

#include "video/paths.h"

namespace kelvoro {

namespace fs = std::filesystem;

std::uint32_t recommended_hap_chunks(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = std::uint64_t{width} * std::uint64_t{height};
    if (pixels <= 1920ull * 1080ull) return 1;
    if (pixels <= 4096ull * 2160ull) return 4;
    return 8;
}

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Two names of one file: the same device and inode (following links). A case-insensitive
// file system resolves "Clip.mov" and "clip.mov" to one file whose canonical paths still
// differ in letter case.
bool same_file_identity(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

AppStatus ensure_distinct_paths(const fs::path& source, const fs::path& destination) {
    auto src = canonical_or_none(source);
    auto dest = canonical_or_none(destination);
    bool same = src && dest ? same_components(*src, *dest) || same_file_identity(*src, *dest)
                            : same_components(source, destination);
    if (same) return fail(ErrorCode::SameSourceAndDestination);
    return common::Unit{};
}

}  // namespace kelvoro
