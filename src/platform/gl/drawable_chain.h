// The drawables of one native view: an off-screen framebuffer image of the view's physical size
// that the player draws into, and the FIFO of read-back pictures that the view shows. The player
// thread acquires, draws and presents; presenting reads the image back into a CPU picture and
// queues it for the main thread, which shows the pictures in order. At most two presented
// pictures wait unshown; while two do, acquiring waits up to a display refresh for the main
// thread to show one, then fails and the player tries again later.
#pragma once

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "platform/gl/gl_api.h"
#include "platform/gl/gl_context.h"

namespace kelvoro::gl {

enum class TextureFormat : std::uint8_t { Rgba8UnormSrgb, Rgba8Unorm };
enum class AlphaMode : std::uint8_t { Opaque };
enum class PresentMode : std::uint8_t { Fifo };

bool is_srgb(TextureFormat format);

struct SurfaceConfiguration {
    TextureFormat format = TextureFormat::Rgba8UnormSrgb;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    PresentMode present_mode = PresentMode::Fifo;
    std::uint32_t max_frame_latency = 2;
    AlphaMode alpha_mode = AlphaMode::Opaque;
    bool operator==(const SurfaceConfiguration&) const = default;
};

struct SurfaceCapabilities {
    std::vector<TextureFormat> formats;  // sRGB first
    std::vector<AlphaMode> alpha_modes;
};

// Why no drawable could be acquired.
enum class AcquireStatus : std::uint8_t { Timeout, Occluded, Outdated, Lost, Validation };
std::string_view status_name(AcquireStatus status);

// One read-back picture: rows top first, 4 bytes per pixel in the order B, G, R, unused.
struct CpuImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgrx;
    // When it was queued (for the view's diagnostics).
    std::chrono::steady_clock::time_point queued_at;
    // The time of the video frame it shows; not a number when it shows none.
    double pts = std::numeric_limits<double>::quiet_NaN();
};

// A picture of a video frame that the view has shown: the frame's time and when it was painted.
struct ShownPicture {
    double pts = 0.0;
    std::chrono::steady_clock::time_point at;
};

// The hand-off between the presenting thread and the thread that shows the pictures.
class PresentQueue {
public:
    explicit PresentQueue(std::size_t capacity) : capacity_(capacity) {}
    // Presenting thread: room for one more picture?
    bool has_room() const;
    // Presenting thread: waits at most `bound` for room; true when there is room.
    bool wait_for_room(std::chrono::milliseconds bound) const;
    // Presenting thread: queues a picture; true when the queue was empty before.
    bool push(std::shared_ptr<const CpuImage> image);
    // Showing thread: makes the oldest waiting picture the shown one; true when more wait.
    bool advance();
    // Showing thread: the picture shown last (none before the first advance).
    std::shared_ptr<const CpuImage> shown() const;
    // Any thread: the oldest waiting picture, taken out without showing it.
    std::shared_ptr<const CpuImage> take_oldest();
    std::size_t unshown() const;
    // Showing thread: the picture was painted at `at`; kept when it shows a video frame and is
    // not the one kept last.
    void note_painted(const std::shared_ptr<const CpuImage>& picture, std::chrono::steady_clock::time_point at);
    // Any thread: the video frame painted last, once; none when none came since the last call.
    std::optional<ShownPicture> take_painted();

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::condition_variable room_;  // a waiting picture was shown or taken
    std::deque<std::shared_ptr<const CpuImage>> waiting_;
    std::shared_ptr<const CpuImage> shown_;
    const CpuImage* painted_ = nullptr;  // identity only: the picture noted last
    std::optional<ShownPicture> painted_report_;
};

class DrawableChain;

// An acquired drawable: the framebuffer to draw into, until it is presented.
struct Drawable {
    DrawableChain* chain = nullptr;
    GLuint framebuffer = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool srgb = false;
    // The time of the video frame drawn into it; not a number for none.
    double pts = std::numeric_limits<double>::quiet_NaN();

    // Reads the picture back and queues it for the view. Player thread.
    void present() const;
};

class DrawableChain {
public:
    // How long acquiring waits for the view to show a picture when two wait unshown: one refresh
    // of a 60 Hz display, so that a window that paints a little late costs no frame, while a
    // frame of a 60 fps video that arrives meanwhile still finds the player's mailbox free.
    static constexpr std::chrono::milliseconds kRoomWait{17};

    // `on_queued` runs on the presenting thread when a picture lands in an empty queue;
    // `room_wait` bounds acquiring's wait for room.
    DrawableChain(std::shared_ptr<PresentQueue> queue, std::function<void()> on_queued,
                  std::chrono::milliseconds room_wait = kRoomWait);
    ~DrawableChain();
    DrawableChain(const DrawableChain&) = delete;
    DrawableChain& operator=(const DrawableChain&) = delete;

    // What every chain offers (the same for all of them).
    static SurfaceCapabilities offered();
    SurfaceCapabilities capabilities() const { return offered(); }

    // Takes a configuration; the image is rebuilt at the next acquire. Any thread.
    void configure(std::shared_ptr<GlContext> device, const SurfaceConfiguration& config);

    // Player thread, with the device current.
    common::Expected<Drawable, AcquireStatus> acquire();
    void present(const Drawable& drawable);
    // Forgets the pictures that neither the queue nor the view holds (a hidden view needs no
    // spares); later presents make new ones. Player thread.
    void release_spare_pictures();

    const std::shared_ptr<PresentQueue>& queue() const { return queue_; }

private:
    bool rebuild_image(const SurfaceConfiguration& config);
    void release_image();
    // A picture of the size to read back into: one that neither queue nor view holds any more,
    // or a new one. Player thread.
    std::shared_ptr<CpuImage> free_picture(std::uint32_t width, std::uint32_t height);

    std::shared_ptr<PresentQueue> queue_;
    std::function<void()> on_queued_;
    const std::chrono::milliseconds room_wait_;

    mutable std::mutex mutex_;  // guards the two fields below
    std::shared_ptr<GlContext> device_;
    std::optional<SurfaceConfiguration> pending_;

    // Player thread only.
    std::shared_ptr<GlContext> built_device_;
    SurfaceConfiguration built_;
    GLuint framebuffer_ = 0;
    GLuint color_ = 0;
    // Every picture read back so far that may be read into again: the queue's, the shown one
    // and one being filled at most.
    std::vector<std::shared_ptr<CpuImage>> pictures_;
};

}  // namespace kelvoro::gl
