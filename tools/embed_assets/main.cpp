// Build-time generator of the embedded asset table: walks the page build folder, compresses
// every file with Brotli, computes the script digests for the content security policy, decodes
// the window icon to RGBA and writes one C++ source that defines embedded_asset_table() and
// embedded_window_icon_rgba() (declared in src/config/embedded_assets.h).
//
// Usage: embed_assets <page-build-folder> <window-icon.png> <output.cpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <glib.h>
#include <png.h>

namespace fs = std::filesystem;

namespace {

constexpr unsigned ICON_SIZE = 32;

using Bytes = std::string;

struct Page {
    std::string key;
    std::vector<std::string> inline_digests;
};

struct Table {
    std::map<std::string, Bytes> files;  // key -> original bytes
    std::vector<std::string> global_digests;
    std::vector<Page> pages;
};

std::optional<Bytes> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::string key_of(const fs::path& root, const fs::path& file) {
    return "/" + fs::relative(file, root).generic_string();
}

// The digest of `bytes` in the policy's source form: 'sha256-<base64>'.
std::string csp_sha256_source(const Bytes& bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    gchar* base64 = g_base64_encode(digest, length);
    std::string source = "'sha256-" + std::string(base64) + "'";
    g_free(base64);
    return source;
}

std::optional<Bytes> brotli_compress(const Bytes& bytes) {
    Bytes out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(out_size);
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The value of attribute `name` inside a tag's attribute text, if present.
std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
    const std::string lowered = lower(tag);
    for (size_t at = lowered.find(name); at != std::string::npos; at = lowered.find(name, at + 1)) {
        const bool starts_word = at > 0 && std::isspace(static_cast<unsigned char>(lowered[at - 1]));
        size_t eq = at + name.size();
        while (eq < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[eq]))) ++eq;
        if (!starts_word || eq >= lowered.size() || lowered[eq] != '=') continue;
        size_t value = eq + 1;
        while (value < tag.size() && std::isspace(static_cast<unsigned char>(tag[value]))) ++value;
        if (value >= tag.size()) return std::nullopt;
        const char quote = tag[value];
        if (quote == '"' || quote == '\'') {
            const size_t end = tag.find(quote, value + 1);
            if (end == std::string::npos) return std::nullopt;
            return tag.substr(value + 1, end - value - 1);
        }
        size_t end = value;
        while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end]))) ++end;
        return tag.substr(value, end - value);
    }
    return std::nullopt;
}

// The table key a script's src names, relative to the page that names it.
std::string key_for_src(const std::string& page_key, std::string src) {
    src = src.substr(0, src.find_first_of("?#"));
    if (!src.empty() && src.front() == '/') return src;
    const fs::path page_dir = fs::path(page_key).parent_path();
    return (page_dir / src).lexically_normal().generic_string();
}

// Adds the digests of the scripts `html` uses: a script file of the table to the list for
// every page, an inline script to the page's own list.
void collect_script_digests(const std::string& page_key, const Bytes& html, Table& table) {
    Page page{page_key, {}};
    const std::string lowered = lower(html);
    for (size_t open = lowered.find("<script"); open != std::string::npos; open = lowered.find("<script", open + 1)) {
        const size_t tag_end = lowered.find('>', open);
        if (tag_end == std::string::npos) break;
        const std::string tag = html.substr(open, tag_end - open);
        if (auto src = attribute(tag, "src")) {
            const std::string key = key_for_src(page_key, *src);
            auto file = table.files.find(key);
            if (file == table.files.end()) continue;
            const std::string digest = csp_sha256_source(file->second);
            if (std::find(table.global_digests.begin(), table.global_digests.end(), digest) == table.global_digests.end())
                table.global_digests.push_back(digest);
            continue;
        }
        const size_t close = lowered.find("</script", tag_end);
        if (close == std::string::npos) break;
        page.inline_digests.push_back(csp_sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
        open = close;
    }
    table.pages.push_back(std::move(page));
}

std::optional<Table> read_table(const fs::path& root, std::string& error) {
    Table table;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        auto bytes = read_file(it->path());
        if (!bytes) {
            error = "cannot read " + it->path().string();
            return std::nullopt;
        }
        table.files.emplace(key_of(root, it->path()), std::move(*bytes));
    }
    if (ec) {
        error = "cannot list " + root.string() + ": " + ec.message();
        return std::nullopt;
    }
    if (!table.files.contains("/index.html")) {
        error = "no index.html in " + root.string();
        return std::nullopt;
    }
    for (const auto& [key, bytes] : table.files)
        if (key.ends_with(".html")) collect_script_digests(key, bytes, table);
    return table;
}

std::optional<Bytes> decode_icon_rgba(const fs::path& png, std::string& error) {
    auto bytes = read_file(png);
    if (!bytes) {
        error = "cannot read " + png.string();
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) {
        error = png.string() + ": " + image.message;
        return std::nullopt;
    }
    if (image.width != ICON_SIZE || image.height != ICON_SIZE) {
        png_image_free(&image);
        error = png.string() + " is not " + std::to_string(ICON_SIZE) + "x" + std::to_string(ICON_SIZE);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    Bytes rgba(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        error = png.string() + ": " + image.message;
        return std::nullopt;
    }
    return rgba;
}

void write_bytes(std::ostream& out, const std::string& name, const Bytes& bytes) {
    out << "constexpr unsigned char " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n   ";
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\n";
}

// A C++ string literal for plain ASCII text such as keys and digests.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes an array of digests named `name` and returns the span expression that refers to it
// ("{}" for none: a C++ array cannot be empty).
std::string write_digests(std::ostream& out, const std::string& name, const std::vector<std::string>& digests) {
    if (digests.empty()) return "{}";
    out << "constexpr std::string_view " << name << "[] = {";
    for (const auto& digest : digests) out << literal(digest) << "sv, ";
    out << "};\n";
    return "std::span(" + name + ")";
}

std::optional<std::string> write_source(const Table& table, const Bytes& icon_rgba) {
    std::ostringstream out;
    out << "// Generated by tools/embed_assets from the page build. Do not edit.\n"
           "#include \"config/embedded_assets.h\"\n\n"
           "namespace kelvoro::config {\nnamespace {\n\n"
           "using namespace std::string_view_literals;\n\n";
    size_t index = 0;
    for (const auto& [key, bytes] : table.files) {
        auto compressed = brotli_compress(bytes);
        if (!compressed) return std::nullopt;
        out << "// " << key << "\n";
        write_bytes(out, "FILE_" + std::to_string(index++), *compressed);
    }
    out << "\nconstexpr EmbeddedFile FILES[] = {\n";
    index = 0;
    for (const auto& [key, bytes] : table.files) {
        out << "    {" << literal(key) << "sv, std::span(FILE_" << index << "), " << bytes.size() << "},\n";
        ++index;
    }
    out << "};\n\n";

    const std::string global = write_digests(out, "GLOBAL_DIGESTS", table.global_digests);
    std::vector<std::string> pages;
    for (size_t p = 0; p < table.pages.size(); ++p)
        pages.push_back(write_digests(out, "PAGE_DIGESTS_" + std::to_string(p), table.pages[p].inline_digests));
    out << "constexpr PageScriptDigests PAGES[] = {\n";
    for (size_t p = 0; p < table.pages.size(); ++p)
        out << "    {" << literal(table.pages[p].key) << "sv, " << pages[p] << "},\n";
    out << "};\n\n";
    write_bytes(out, "WINDOW_ICON", icon_rgba);
    out << "\n}  // namespace\n\n"
           "const EmbeddedAssetTable& embedded_asset_table() {\n"
           "    static constexpr EmbeddedAssetTable table{std::span(FILES), "
        << global << ", std::span(PAGES)};\n"
           "    return table;\n}\n\n"
           "std::span<const unsigned char> embedded_window_icon_rgba() { return WINDOW_ICON; }\n\n"
           "}  // namespace kelvoro::config\n";
    return out.str();
}

// Writes `text` to `path` through a temporary file, leaving an unchanged file untouched.
bool write_if_changed(const fs::path& path, const std::string& text) {
    if (auto old = read_file(path); old && *old == text) return true;
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(partial, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets <page-build-folder> <window-icon.png> <output.cpp>\n";
        return 2;
    }
    std::string error;
    auto table = read_table(argv[1], error);
    if (!table) {
        std::cerr << "embed_assets: " << error << "\n";
        return 1;
    }
    auto icon = decode_icon_rgba(argv[2], error);
    if (!icon) {
        std::cerr << "embed_assets: " << error << "\n";
        return 1;
    }
    auto source = write_source(*table, *icon);
    if (!source) {
        std::cerr << "embed_assets: Brotli compression failed\n";
        return 1;
    }
    if (!write_if_changed(argv[3], *source)) {
        std::cerr << "embed_assets: cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
