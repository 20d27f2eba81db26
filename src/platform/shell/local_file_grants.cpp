/*
 * Passes grant checks, grants and withdrawals straight to the shared scope, which holds all the
 * state; only a failed grant is reworked, into an internal error.
 */
#include "platform/shell/local_file_grants.h"

namespace shell {

bool LocalFileGrants::is_forbidden(const std::filesystem::path& path) { return scope_->is_forbidden(path); }

kelvoro::AppResult<std::filesystem::path> LocalFileGrants::allow(const std::filesystem::path& path) {
    auto allowed = scope_->allow_file(path);
    if (!allowed) return kelvoro::fail(kelvoro::AppError::internal("could not grant asset access: " + allowed.error()));
    // Callers should keep this returned path, not their argument, since forbid() hands its path to
    // the scope as already canonical.
    return std::move(*allowed);
}

void LocalFileGrants::forbid(const std::filesystem::path& canonical) { scope_->forbid_canonical_file(canonical); }

}  // namespace shell
