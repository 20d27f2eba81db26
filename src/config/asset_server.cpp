// Serving the embedded page files: key lookup, decompression, MIME type and the page's policy.
#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "config/app_config.h"

namespace kelvoro::config {
namespace {

// Doubles as the fallback for unknown paths, so serve_asset fails if the table lacks this key.
constexpr std::string_view PAGE_KEY = "/index.html";

// The key a request path names: "" and "/" name the page, one trailing "/" is dropped and a
// missing leading "/" is added.
std::string requested_key(std::string_view path) {
    if (path.empty() || path == "/") return std::string(PAGE_KEY);
    // Just one slash goes: "/a.css//" becomes "/a.css/", which names no file. "//" becomes "/",
    // which is no key either, so it reaches the page through the fallback.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string key = path.starts_with('/') ? std::string() : std::string("/");
    key += path;
    return key;
}

// A binary search, so the table must be sorted by the same byte order that `<` uses on the keys;
// otherwise existing files would be missed.
const EmbeddedFile* find_file(const EmbeddedAssetTable& table, std::string_view key) {
    auto it = std::lower_bound(table.files.begin(), table.files.end(), key,
                               [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
    // lower_bound yields the first key not less than the wanted one, which may be a different
    // file, hence the equality test.
    return it != table.files.end() && it->key == key ? &*it : nullptr;
}

common::Expected<std::string, std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Holds the buffer's capacity going in and the number of bytes written coming out.
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // Output longer than the recorded size does not fit and fails in the decoder; shorter output
    // succeeds there and is caught by the size comparison.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return common::unexpected("embedded file " + std::string(file.key) + " does not decompress");
    return out;
}

// The production policy with the table's digests for `page` appended to script-src.
std::string page_policy(const AppContext& context, std::string_view page) {
    // A copy, so digests from one request never pile up in the shared context.
    CspPolicy policy = context.production_csp;
    auto script = std::find_if(policy.begin(), policy.end(), [](const CspDirective& d) { return d.name == "script-src"; });
    if (script != policy.end()) {
        // Global digests come first, then those of the page itself. Without a script-src directive
        // none are added.
        for (auto digest : context.assets->global_digests) script->sources.emplace_back(digest);
        for (const auto& own : context.assets->page_digests)
            if (own.page == page)
                for (auto digest : own.digests) script->sources.emplace_back(digest);
    }
    return csp_text(policy);
}

}  // namespace

// The comparison is exact and case-sensitive: ".PNG" gets the default type.
std::string_view mime_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> TYPES{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    const auto slash = key.rfind('/');
    const auto dot = key.rfind('.');
    // The dot has to come after the last slash. In "/a.b/file" it belongs to a folder name, so the
    // file has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = key.substr(dot);
        for (const auto& [ext, type] : TYPES)
            if (ext == extension) return type;
    }
    return "application/octet-stream";
}

common::Expected<AssetResponse, std::string> serve_asset(const AppContext& context, std::string_view path) {
    if (!context.assets) return common::unexpected(std::string("no embedded asset table"));
    std::string key = requested_key(path);
    const EmbeddedFile* file = find_file(*context.assets, key);
    if (!file) {
        // The key changes along with the file, so the reported key, MIME type and policy all
        // describe the page and not the unknown path.
        key = PAGE_KEY;
        file = find_file(*context.assets, key);
        if (!file) return common::unexpected(std::string("the embedded asset table holds no page"));
    }
    auto body = decompress(*file);
    if (!body) return common::unexpected(std::move(body).error());
    // `key` is copied into the response because the next line still tests it.
    AssetResponse response{key, std::move(*body), std::string(mime_type_for(key)), std::nullopt};
    if (key.ends_with(".html")) response.csp = page_policy(context, key);
    return response;
}

}  // namespace kelvoro::config
