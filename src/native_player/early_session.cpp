/*
 * Takes each early result at most once and folds the ways it can be absent into one empty answer,
 * so callers need a single fallback. A take that times out also closes its hand-over, so trying
 * again cannot succeed.
 */
#include "native_player/early_session.h"

namespace kelvoro {

std::unique_ptr<PlayerEngineSession> EarlySession::take(strandel::PixelFormat format,
                                                         std::chrono::milliseconds bound) {
    auto opened = session_.take(bound);
    // Tested in order: arrived in time, opened without error, delivers the wanted format.
    if (!opened || !*opened || (*opened)->format != format) return nullptr;  // released here
    return std::move((*opened)->session);
}

std::optional<VideoMetadata> EarlySession::take_description(std::chrono::milliseconds bound) {
    auto metadata = metadata_.take(bound);
    return metadata ? std::move(*metadata) : std::nullopt;
}

std::optional<RendererShape> EarlySession::take_shape(std::chrono::milliseconds bound) {
    auto shape = shape_.take(bound);
    return shape ? *shape : std::nullopt;
}

std::shared_ptr<PreparedGpu> EarlySession::take_gpu(std::chrono::milliseconds bound) {
    auto gpu = gpu_.take(bound);
    return gpu ? std::move(*gpu) : nullptr;
}

}  // namespace kelvoro
