// The page's files and the window icon as compiled into the executable. The table is generated
// at build time from the page build folder by tools/embed_assets; it is immutable static data
// that any thread may read.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kelvoro::config {

// One file of the page build: its key (path below the build folder with a leading "/") and its
// bytes, Brotli-compressed. `size` is the length of the decompressed file.
struct EmbeddedFile {
    std::string_view key;
    std::span<const unsigned char> brotli;
    std::size_t size = 0;
};

// Script digests ("'sha256-…'") that one page adds to its policy's script-src.
struct PageScriptDigests {
    std::string_view page;
    std::span<const std::string_view> digests;
};

struct EmbeddedAssetTable {
    std::span<const EmbeddedFile> files;                  // sorted by key
    std::span<const std::string_view> global_digests;     // for every page served
    std::span<const PageScriptDigests> page_digests;      // one entry per page
};

const EmbeddedAssetTable& embedded_asset_table();

inline constexpr unsigned WINDOW_ICON_SIZE = 32;  // pixels per side

// The window icon, WINDOW_ICON_SIZE² RGBA pixels, rows packed, not premultiplied.
std::span<const unsigned char> embedded_window_icon_rgba();

}  // namespace kelvoro::config
