// The application's AssetGrants over the local-file scope: a tab's grant allows its file on the
// scope, and a withdrawn grant forbids exactly the canonical path the grant was made under.
// Start-up registers one beside the scope. Any thread.
#pragma once

#include <memory>

#include "core/asset_grants.h"
#include "platform/shell/local_file_scope.h"

namespace shell {

class LocalFileGrants final : public kelvoro::AssetGrants {
public:
    explicit LocalFileGrants(std::shared_ptr<LocalFileScope> scope) : scope_(std::move(scope)) {}
    bool is_forbidden(const std::filesystem::path& path) override;
    kelvoro::AppResult<std::filesystem::path> allow(const std::filesystem::path& path) override;
    void forbid(const std::filesystem::path& canonical) override;

private:
    std::shared_ptr<LocalFileScope> scope_;
};

}  // namespace shell
