// Shared helpers of the configuration tests: the one context and the page build folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/app_config.h"

namespace kelvoro::config::testing {

inline const AppContext& context() {
    static const AppContext built = [] {
        auto result = build_app_context();
        if (!result) ADD_FAILURE() << result.error();
        return result ? std::move(*result) : AppContext{};
    }();
    return built;
}

inline std::filesystem::path page_build_dir() { return KELVORO_UI_DIST_DIR; }

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace kelvoro::config::testing
