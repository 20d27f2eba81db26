#include "native_player/early_session.h"

namespace kelvoro {

void EarlySession::deliver(strandel::Result<OpenedSession> opened) {
    std::unique_lock lock(mutex_);
    if (taken_ || opened_) {
        lock.unlock();
        return;  // nobody will take it: released here, on the delivering thread
    }
    opened_ = std::move(opened);
    arrived_.notify_all();
}

std::unique_ptr<PlayerEngineSession> EarlySession::take(strandel::PixelFormat format,
                                                         std::chrono::milliseconds bound) {
    std::optional<strandel::Result<OpenedSession>> opened;
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, bound, [&] { return opened_.has_value(); });
        taken_ = true;
        opened.swap(opened_);
    }
    if (!opened || !*opened || (*opened)->format != format) return nullptr;  // released here
    return std::move((*opened)->session);
}

}  // namespace kelvoro
