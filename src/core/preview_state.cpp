/*
 * Ties each tab's file grant to its preview session, so that a grant is made only while the
 * session that asked for it is current. Operations that change a session together with its grant
 * hold the grants lock throughout, taking the handles lock briefly inside it. Handles are looked
 * up or removed under the handles lock, while the slow stopping of their work happens after the
 * locks are released.
 */
#include "core/preview_state.h"

#include <algorithm>
#include <vector>

namespace kelvoro {
namespace fs = std::filesystem;

namespace {

// Splits "/v//a/./b.mp4" into "/", "v", "a", "b.mp4"; the empty last part that a trailing
// separator yields is dropped too. A ".." stays, as this works on the text alone.
std::vector<fs::path> grant_components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

// Without a local-file scope the shell can serve nothing: nothing is forbidden and nothing can
// be allowed.
class NoAssetGrants final : public AssetGrants {
public:
    // Answering false lets allow_direct_playback go on to allow, whose failure then reaches the
    // caller as an error instead of a plain "not granted".
    bool is_forbidden(const fs::path&) override { return false; }
    AppResult<fs::path> allow(const fs::path&) override {
        return fail(AppError::internal("could not grant asset access: the local-file scheme has no scope"));
    }
    void forbid(const fs::path&) override {}
};

}  // namespace

bool same_grant_path(const fs::path& a, const fs::path& b) { return grant_components(a) == grant_components(b); }

std::shared_ptr<AssetGrants> application_asset_grants(AppHandle& app) {
    if (auto registered = app.states().try_get<AssetGrants>()) return registered;
    static const auto none = std::make_shared<NoAssetGrants>();
    return none;
}

std::shared_ptr<PreviewJobHandle> PreviewState::get_handle(std::uint64_t tab_id) const {
    std::lock_guard lock(handles_mutex_);
    auto it = registry_.handles.find(tab_id);
    return it == registry_.handles.end() ? nullptr : it->second;
}

std::shared_ptr<PreviewJobHandle> PreviewState::handle_for(std::uint64_t tab_id) {
    std::lock_guard lock(handles_mutex_);
    if (registry_.closed_tabs.contains(tab_id)) return nullptr;
    auto& handle = registry_.handles[tab_id];
    if (!handle) handle = std::make_shared<PreviewJobHandle>();
    return handle;
}

// The entry is erased before the search so that the tab does not count as a holder of its own
// file. If tabs 1 and 2 both hold a.mp4, removing tab 1's grant leaves it allowed, and removing
// tab 2's forbids it.
void PreviewState::remove_asset_grant(GrantMap& grants, std::uint64_t tab_id, AssetGrants& asset_grants) {
    auto entry = grants.find(tab_id);
    if (entry == grants.end()) return;
    const fs::path removed = std::move(entry->second);
    grants.erase(entry);
    const bool still_held = std::any_of(grants.begin(), grants.end(),
                                        [&](const auto& other) { return same_grant_path(other.second, removed); });
    if (!still_held) asset_grants.forbid(removed);
}

// The grants lock spans the withdrawal and the session change, so allow_direct_playback cannot
// check the old session and record a grant after the withdrawal. A closed tab still loses its
// grant but gets session 0.
PreviewState::SessionStart PreviewState::begin_session_split(std::uint64_t tab_id, AssetGrants& grants) {
    std::lock_guard lock(grants_mutex_);
    remove_asset_grant(grants_, tab_id, grants);
    auto handle = handle_for(tab_id);
    if (!handle) return {};
    auto [session, cleanup] = handle->begin_session_split();
    return {session, std::move(cleanup)};
}

std::optional<PendingCleanup> PreviewState::close_tab_split(std::uint64_t tab_id, AssetGrants& grants) {
    std::shared_ptr<PreviewJobHandle> removed;
    {
        std::lock_guard grants_lock(grants_mutex_);
        remove_asset_grant(grants_, tab_id, grants);
        std::lock_guard handles_lock(handles_mutex_);
        // Marked closed under the same lock that removes the handle; otherwise handle_for could
        // make a new one in between.
        registry_.closed_tabs.insert(tab_id);
        if (auto it = registry_.handles.find(tab_id); it != registry_.handles.end()) {
            removed = std::move(it->second);
            registry_.handles.erase(it);
        }
    }
    if (!removed) return std::nullopt;
    return removed->cleanup_all_split();
}

AppResult<bool> PreviewState::allow_direct_playback(std::uint64_t tab_id, AssetGrants& grants, std::string_view path,
                                                    std::uint64_t generation) {
    const fs::path owned(path);
    // Held from the session check to the recording of the grant, so the session cannot be moved on
    // by begin_session_split halfway.
    std::lock_guard lock(grants_mutex_);
    auto handle = get_handle(tab_id);
    if (!handle || handle->session() != generation) return fail(ErrorCode::PreviewCancelled);
    if (grants.is_forbidden(owned)) return false;
    auto allowed = grants.allow(owned);
    if (!allowed) return fail(std::move(allowed).error());
    // The file as it was resolved just now is what the grant names; a link re-pointed between
    // the check and the allowing cannot slip a forbidden file in.
    fs::path canonical = std::move(*allowed);
    if (grants.is_forbidden(canonical)) return false;
    // The new file is already allowed here. If the tab held the same file, withdrawing the earlier
    // grant could forbid what was just allowed, so an equal path is simply overwritten.
    if (auto earlier = grants_.find(tab_id); earlier != grants_.end() && !same_grant_path(earlier->second, canonical))
        remove_asset_grant(grants_, tab_id, grants);
    grants_[tab_id] = std::move(canonical);
    return true;
}

// The handles stay in the registry, where cleanup_all finds them to stop their work. Sessions end
// before the grants go, all under the grants lock, so no old request can add a grant behind the
// loop.
void PreviewState::forget_tabs(AssetGrants& asset_grants) {
    std::lock_guard grants_lock(grants_mutex_);
    std::vector<std::shared_ptr<PreviewJobHandle>> handles;
    {
        std::lock_guard handles_lock(handles_mutex_);
        for (const auto& [tab_id, handle] : registry_.handles) handles.push_back(handle);
        registry_.closed_tabs.clear();
    }
    for (const auto& handle : handles) handle->end_session();
    while (!grants_.empty()) remove_asset_grant(grants_, grants_.begin()->first, asset_grants);
}

void PreviewState::cleanup_all() {
    std::map<std::uint64_t, std::shared_ptr<PreviewJobHandle>> handles;
    {
        std::lock_guard lock(handles_mutex_);
        // Taking the whole map leaves the blocking clean-up below with no lock held; a second call
        // finds nothing to stop. The grants are then dropped without a forbid call, unlike in
        // forget_tabs.
        handles.swap(registry_.handles);
    }
    for (auto& [tab_id, handle] : handles) handle->cleanup_all();
    std::lock_guard lock(grants_mutex_);
    grants_.clear();
}

}  // namespace kelvoro
