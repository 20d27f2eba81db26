// Per-tab preview bookkeeping: each tab's preview job handle (its preview session number and
// its preview work), which tabs are closed for good, and the one source file each tab has been
// granted on the local-file scheme, kept by the canonical path it had when it was granted.
// One object for the whole application; any thread.
//
// Lock order: the grants lock before the handles lock, and before a handle's own lock. The
// handles lock is only ever taken alone. Nothing under these locks kills a process, waits or
// deletes a file: the split operations hand back a PendingCleanup that the caller runs with
// finish_stop after every lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "core/app_error.h"
#include "core/asset_grants.h"
#include "core/command.h"
#include "video/preview_registry.h"

namespace kelvoro {

// Whether two grants' paths name the same file: component by component (doubled and trailing
// separators and "." steps make no difference). Grants are kept canonical, so two names of one
// file were made one path when they were granted; nothing is resolved again here.
bool same_grant_path(const std::filesystem::path& a, const std::filesystem::path& b);

class PreviewState {
public:
    struct SessionStart {
        std::uint64_t session = 0;              // 0 for a closed tab
        std::optional<PendingCleanup> cleanup;  // none for a closed tab
    };

    // The tab's handle, or null when it has none.
    std::shared_ptr<PreviewJobHandle> get_handle(std::uint64_t tab_id) const;
    // Null for a closed tab; otherwise the tab's handle, made (session 0) when it has none.
    std::shared_ptr<PreviewJobHandle> handle_for(std::uint64_t tab_id);

    // Withdraws the tab's grant and starts its next preview session.
    SessionStart begin_session_split(std::uint64_t tab_id, AssetGrants& grants);
    // Withdraws the tab's grant, closes it for good and hands back the work of its handle.
    std::optional<PendingCleanup> close_tab_split(std::uint64_t tab_id, AssetGrants& grants);
    // Grants `path` to the tab when `generation` is still its session: true when granted,
    // false when the scope forbids the file, "previewCancelled" for an ended session or a
    // tab without a handle, or the scope's refusal. A grant of another file withdraws the
    // tab's earlier one.
    AppResult<bool> allow_direct_playback(std::uint64_t tab_id, AssetGrants& grants, std::string_view path,
                                          std::uint64_t generation);
    // At exit and at the page's end: ends every tab's preview session, stops its preview work at
    // once (blocking) and forgets every grant.
    void cleanup_all();
    // When the page that numbered the tabs is gone: ends every tab's preview session, so that no
    // request of that page is granted or reserved from now on, withdraws every grant and forgets
    // which tabs were closed, so the next page's tabs start afresh. Stops no work (cleanup_all
    // does).
    void forget_tabs(AssetGrants& grants);

private:
    using GrantMap = std::map<std::uint64_t, std::filesystem::path>;  // canonical paths
    struct HandleRegistry {
        std::map<std::uint64_t, std::shared_ptr<PreviewJobHandle>> handles;
        std::set<std::uint64_t> closed_tabs;
    };

    // With the grants lock held: removes the tab's grant and forbids its file unless another
    // tab holds the same file.
    static void remove_asset_grant(GrantMap& grants, std::uint64_t tab_id, AssetGrants& asset_grants);

    std::mutex grants_mutex_;
    GrantMap grants_;
    mutable std::mutex handles_mutex_;
    HandleRegistry registry_;
};

}  // namespace kelvoro
