// How a tab's grant of one source file reaches the local-file scheme. The core decides which
// tab holds which file (PreviewState); an implementation over the shell's scope, registered
// among the application's states at start-up, carries the decisions out. Called with
// PreviewState's grants lock held; any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app_error.h"
#include "core/command.h"

namespace kelvoro {

class AssetGrants {
public:
    virtual ~AssetGrants() = default;
    virtual bool is_forbidden(const std::filesystem::path& path) = 0;
    // Allows exactly this file. The result is the file's canonical path as it was resolved
    // now: it names the grant from then on. The error is ready to answer.
    virtual AppResult<std::filesystem::path> allow(const std::filesystem::path& path) = 0;
    // Forbids exactly the file of a canonical path that `allow` gave, without resolving it
    // again (a link re-pointed since then changes nothing); a failure is ignored.
    virtual void forbid(const std::filesystem::path& canonical) = 0;
};

// The application's registered AssetGrants; without one, nothing is forbidden and nothing can
// be allowed.
std::shared_ptr<AssetGrants> application_asset_grants(AppHandle& app);

}  // namespace kelvoro
