#include "video/tool_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "video/child_process.h"

namespace fs = std::filesystem;

namespace kelvoro {

namespace {

constexpr std::uintmax_t kMinimumProgramSize = 1'000'000;
constexpr std::string_view kPlaceholderMarker = "kelvoro: placeholder";

bool starts_with_executable_signature(std::string_view header) {
    static constexpr std::array<std::array<unsigned char, 4>, 7> kFourByte = {{
        {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O 64-bit, little-endian
        {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O 32-bit, little-endian
        {0xFE, 0xED, 0xFA, 0xCF},  // Mach-O 64-bit, big-endian
        {0xFE, 0xED, 0xFA, 0xCE},  // Mach-O 32-bit, big-endian
        {0xCA, 0xFE, 0xBA, 0xBE},  // universal
        {0xBE, 0xBA, 0xFE, 0xCA},  // universal, byte-swapped
        {0x7F, 0x45, 0x4C, 0x46},  // ELF
    }};
    if (header.size() >= 4) {
        for (const auto& sig : kFourByte)
            if (std::memcmp(header.data(), sig.data(), 4) == 0) return true;
    }
    return header.size() >= 2 && header[0] == 'M' && header[1] == 'Z';
}

std::optional<fs::path> search_path(std::string_view name, const std::optional<std::string>& path_env) {
    // An unset PATH means the system's default list, as the C library's program search has it.
    std::string_view list = path_env ? std::string_view(*path_env) : std::string_view("/bin:/usr/bin");
    while (true) {
        auto colon = list.find(':');
        std::string_view dir = list.substr(0, colon);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        list.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

}  // namespace

std::string_view build_target_triple() {
#if defined(__x86_64__)
    return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    return "aarch64-unknown-linux-gnu";
#else
#error "unknown target: add its triple here"
#endif
}

bool is_usable_shipped_program(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    auto size = fs::file_size(file, ec);
    if (ec || size < kMinimumProgramSize) return false;
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buffer[512];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    std::string_view header(buffer, static_cast<std::size_t>(n));
    if (header.find(kPlaceholderMarker) != std::string_view::npos) return false;
    return starts_with_executable_signature(header);
}

AppResult<fs::path> locate_program(std::string_view name, const std::optional<fs::path>& exe,
                                   const std::optional<std::string>& path_env) {
    if (exe && exe->has_parent_path()) {
        const fs::path folder = exe->parent_path();
        const std::string plain(name);
        for (const fs::path& candidate :
             {folder / plain, folder / (plain + "-" + std::string(build_target_triple()))}) {
            if (is_usable_shipped_program(candidate)) return candidate;
        }
    }
    if (auto found = search_path(name, path_env)) return *found;
    return fail(AppError(ErrorCode::BinaryNotFound).with_param("name", std::string(name)));
}

AppResult<fs::path> require_bin(std::string_view name) {
    const char* path_env = std::getenv("PATH");
    return locate_program(name, running_executable(),
                          path_env ? std::optional<std::string>(path_env) : std::nullopt);
}

}  // namespace kelvoro
