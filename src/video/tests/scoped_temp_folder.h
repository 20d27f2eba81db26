// Test helper: points the system temporary folder (TMPDIR) at a fresh folder while it lives.
// `proxies()` is this user's preview folder in it, where the proxies go.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/fixtures.h"
#include "video/preview_files.h"

namespace video_test {

class ScopedTempFolder {
public:
    ScopedTempFolder() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~ScopedTempFolder() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path proxies() const { return dir_.path() / kelvoro::preview_folder_name(); }

private:
    test_support::TempDir dir_;
    std::optional<std::string> old_;
};

}  // namespace video_test
