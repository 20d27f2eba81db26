/*
 * Draws into an offscreen framebuffer and carries each finished picture through main memory to
 * whoever shows it. The drawing side calls configure, then acquire, draws, and presents; present
 * reads the pixels into a reusable picture and pushes it to the queue. The showing side calls
 * advance and shown, and reports back what it painted. The queue has its own lock, whereas the
 * chain's lock covers only the device and configuration handed to configure, so the OpenGL work
 * and the list of pictures belong to one drawing thread.
 */
#include "platform/gl/drawable_chain.h"

#include <atomic>
#include <cmath>
#include <utility>

namespace kelvoro::gl {

bool is_srgb(TextureFormat format) { return format == TextureFormat::Rgba8UnormSrgb; }

// There is no default case, so a compiler can warn when a new status has no name here; the last
// return serves values outside the enum.
std::string_view status_name(AcquireStatus status) {
    switch (status) {
        case AcquireStatus::Timeout: return "Timeout";
        case AcquireStatus::Occluded: return "Occluded";
        case AcquireStatus::Outdated: return "Outdated";
        case AcquireStatus::Lost: return "Lost";
        case AcquireStatus::Validation: return "Validation";
    }
    return "Unknown";
}

bool PresentQueue::has_room() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() < capacity_;
}

// Returns at once when there is room, and false if the queue is still full after `bound`. Room is
// not reserved, so the answer holds only as long as no one else pushes.
bool PresentQueue::wait_for_room(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, bound, [this] { return waiting_.size() < capacity_; });
}

// Does not check the capacity; acquire has waited for room before. True means the queue was empty,
// so the reader needs waking: of two pushes in a row onto an empty queue, the first returns true
// and the second false.
bool PresentQueue::push(std::shared_ptr<const CpuImage> image) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(image));
    return waiting_.size() == 1;
}

// Shows the oldest waiting picture and says whether more remain. With two waiting, the calls
// return true and then false; a further call returns false and leaves the shown picture in place.
bool PresentQueue::advance() {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty()) {
        shown_ = std::move(waiting_.front());
        waiting_.pop_front();
        room_.notify_all();
    }
    return !waiting_.empty();
}

// The returned reference also keeps the picture from being refilled while the caller reads it. It
// is null until the first advance.
std::shared_ptr<const CpuImage> PresentQueue::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// Takes a picture out without showing it, so shown() does not change; null when nothing waits.
std::shared_ptr<const CpuImage> PresentQueue::take_oldest() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return nullptr;
    auto image = std::move(waiting_.front());
    waiting_.pop_front();
    room_.notify_all();
    return image;
}

std::size_t PresentQueue::unshown() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void PresentQueue::note_painted(const std::shared_ptr<const CpuImage>& picture,
                                std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (!picture || picture.get() == painted_) return;
    painted_ = picture.get();
    // Only the latest report is kept until it is taken. A picture without a time, whose pts is
    // NaN, makes no report and leaves an earlier one waiting.
    if (!std::isnan(picture->pts)) painted_report_ = ShownPicture{picture->pts, at};
}

std::optional<ShownPicture> PresentQueue::take_painted() {
    std::lock_guard lock(mutex_);
    return std::exchange(painted_report_, std::nullopt);
}

void Drawable::present() const {
    if (chain != nullptr) chain->present(*this);
}

DrawableChain::DrawableChain(std::shared_ptr<PresentQueue> queue, std::function<void()> on_queued,
                             std::chrono::milliseconds room_wait)
    : queue_(std::move(queue)), on_queued_(std::move(on_queued)), room_wait_(room_wait) {}

DrawableChain::~DrawableChain() { release_image(); }

SurfaceCapabilities DrawableChain::offered() {
    return {{TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8Unorm}, {AlphaMode::Opaque}};
}

// Makes no OpenGL calls, so it needs no current context; the next acquire builds the image. Of
// several calls before that, the last one counts.
void DrawableChain::configure(std::shared_ptr<GlContext> device, const SurfaceConfiguration& config) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
    pending_ = config;
}

void DrawableChain::release_image() {
    // The names belong to the context that made them; they are deleted only where it is current
    // already (never made current elsewhere for this); otherwise they go with the context.
    if (framebuffer_ != 0 && built_device_ && built_device_->is_current()) {
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteRenderbuffers(1, &color_);
    }
    framebuffer_ = 0;
    color_ = 0;
    built_device_.reset();
}

bool DrawableChain::rebuild_image(const SurfaceConfiguration& config) {
    glGenRenderbuffers(1, &color_);
    glBindRenderbuffer(GL_RENDERBUFFER, color_);
    glRenderbufferStorage(GL_RENDERBUFFER, is_srgb(config.format) ? GL_SRGB8_ALPHA8 : GL_RGBA8,
                          static_cast<GLsizei>(config.width), static_cast<GLsizei>(config.height));
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
    // A width or height of 0 makes the framebuffer incomplete, which acquire answers with
    // Outdated.
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Stored even when the framebuffer is incomplete: acquire then drops the built device, and its
    // next call tries this same configuration again.
    built_ = config;
    return complete;
}

common::Expected<Drawable, AcquireStatus> DrawableChain::acquire() {
    std::shared_ptr<GlContext> device;
    std::optional<SurfaceConfiguration> pending;
    {
        std::lock_guard lock(mutex_);
        device = device_;
        pending = pending_;
        pending_.reset();
    }
    if (!device && !built_device_) return common::unexpected(AcquireStatus::Validation);
    if (pending || device != built_device_) {
        const SurfaceConfiguration config = pending.value_or(built_);
        release_image();
        if (!device->make_current()) return common::unexpected(AcquireStatus::Lost);
        built_device_ = device;
        if (!rebuild_image(config)) {
            release_image();
            return common::unexpected(AcquireStatus::Outdated);
        }
    }
    // Done on each acquire, because another context may have become current on this thread since
    // the last one.
    if (!built_device_->make_current()) return common::unexpected(AcquireStatus::Lost);
    // A timeout leaves the built image as it is, so the next attempt only has to wait for room.
    if (!queue_->wait_for_room(room_wait_)) return common::unexpected(AcquireStatus::Timeout);
    return Drawable{this, framebuffer_, built_.width, built_.height, is_srgb(built_.format)};
}

std::shared_ptr<CpuImage> DrawableChain::free_picture(std::uint32_t width, std::uint32_t height) {
    std::shared_ptr<CpuImage> image;
    for (auto& picture : pictures_) {
        // Only this list holds it: nobody else can take a new reference, so it is ours to fill.
        if (picture.use_count() == 1) {
            image = picture;
            break;
        }
    }
    // The reader let go of it on another thread; its reads come before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!image) {
        image = std::make_shared<CpuImage>();
        // Two waiting, one shown and one being drawn by the view; any further one is not kept.
        if (pictures_.size() < 4) pictures_.push_back(image);
    }
    // Widening first keeps the product out of 32 bits, where 32768 x 32768 x 4 would wrap to 0.
    const std::size_t bytes = std::size_t{width} * height * 4;
    // A picture of another size is rebuilt; one of the same size is overwritten as it is.
    if (image->bgrx.size() != bytes) std::vector<std::uint8_t>(bytes).swap(image->bgrx);
    image->width = width;
    image->height = height;
    return image;
}

// Drops only pictures that no one else holds; the others stay listed and can be reused later. The
// list has no lock, so this must not run at the same time as present.
void DrawableChain::release_spare_pictures() {
    std::erase_if(pictures_, [](const std::shared_ptr<CpuImage>& picture) { return picture.use_count() == 1; });
}

// Needs the drawable's context current. OpenGL delivers the bottom row first, and the sRGB
// conversion stays off afterwards, so drawing code that wants it has to turn it on again.
void DrawableChain::present(const Drawable& drawable) {
    auto image = free_picture(drawable.width, drawable.height);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, drawable.framebuffer);
    // The picture is read back as stored (sRGB-encoded on an sRGB drawable, as the screen wants
    // it): a driver may decode sRGB on read while the conversion is on.
    glDisable(GL_FRAMEBUFFER_SRGB);
    // Rows must follow each other without gaps to fit the buffer: with an alignment of 8, a row 3
    // pixels wide would take 16 bytes instead of 12.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(drawable.width), static_cast<GLsizei>(drawable.height), GL_BGRA,
                 GL_UNSIGNED_BYTE, image->bgrx.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    image->queued_at = std::chrono::steady_clock::now();
    image->pts = drawable.pts;
    // The callback runs after push has released the queue's lock, so it may use the queue itself.
    // It is called only when the queue was empty.
    if (queue_->push(std::move(image)) && on_queued_) on_queued_();
}

}  // namespace kelvoro::gl
