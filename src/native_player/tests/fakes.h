// Fakes at the player's own interfaces: an engine session the test drives by hand and a view
// whose acquisitions can be made to fail. Each records what the player did to it. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native_player/loop_ports.h"

namespace kelvoro::testing {

// What happened, in order, across every fake of one test.
class Journal {
public:
    // Wakes the waiting tests on each entry; each of them then checks its own condition again.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        cv_.notify_all();
    }
    std::vector<std::string> entries() const {
        // Hands out a copy, so a test can search it and compare positions while player threads go
        // on adding entries.
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Waits (generously) until `entry` has been recorded `times` times.
    bool wait_for(const std::string& entry, std::size_t times = 1,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
        // The count is checked before the first wait, so an entry already recorded is found at
        // once. More than `times` entries also satisfy it, and running into the limit gives false.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count_locked(entry) >= times; });
    }
    std::size_t count(const std::string& entry) const {
        // Tells only the state of this moment. For something a player thread is still about to do,
        // `wait_for` has to come first.
        std::lock_guard lock(mutex_);
        return count_locked(entry);
    }
    // Where `entry` was first recorded; the number of entries when it never was.
    std::size_t index_of(const std::string& entry) const {
        // Gives the size of the list for a missing entry, so "a before b" fails when a is missing
        // but holds when only b is; a test has to check b separately.
        std::lock_guard lock(mutex_);
        std::size_t i = 0;
        while (i < entries_.size() && entries_[i] != entry) ++i;
        return i;
    }

private:
    // The caller must hold `mutex_`. It is not recursive, so `wait_for` could not call `count`
    // from inside its condition.
    std::size_t count_locked(const std::string& entry) const {
        std::size_t n = 0;
        for (const auto& e : entries_) n += e == entry;
        return n;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> entries_;
};

// The callbacks of the newest fake session, for the test to deliver frames and status.
struct EngineTap {
    // Held while a callback runs, so a session being destroyed waits for the delivery in progress.
    // For the same reason a callback must not register callbacks or destroy the session on its own
    // thread.
    std::mutex mutex;
    PlayerEngineSession::FrameCallback frame;
    PlayerEngineSession::StatusCallback status;

    void deliver_frame(std::uint32_t w, std::uint32_t h, double pts) {
        strandel::VideoFrame f = rgba_frame(w, h, pts);
        deliver(f);
    }
    // Delivers the frame as the engine does: afterwards it holds what the player left in it.
    void deliver(strandel::VideoFrame& f) {
        std::lock_guard lock(mutex);
        // Without a session, or after its release, the frame is left untouched and nothing is
        // called.
        if (frame) frame(f);
    }
    static strandel::VideoFrame rgba_frame(std::uint32_t w, std::uint32_t h, double pts) {
        strandel::VideoFrame f;
        // Four bytes a pixel, each 0x80: a 64x48 frame has 12288 bytes. The cast comes first so
        // that the product is computed in `size_t` and not in 32 bits.
        f.pixels.form = strandel::FrameData::Rgba{std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0x80)};
        f.pts = pts;
        f.width = w;
        f.height = h;
        return f;
    }
    void deliver_status(double current, double duration, bool playing, bool ended = false) {
        std::lock_guard lock(mutex);
        if (status) status({current, duration, playing, ended});
    }
};

// Accepts each command, journals it under the session's name and reports success, so a test can
// follow what the player asked of its engine.
class FakeEngineSession : public PlayerEngineSession {
public:
    FakeEngineSession(std::string name, Journal& journal, std::shared_ptr<EngineTap> tap)
        : name_(std::move(name)), journal_(journal), tap_(std::move(tap)) {}
    // Takes the callbacks away before it journals the release: once "engine released" can be read,
    // the tap no longer calls into the player through this session.
    ~FakeEngineSession() override {
        {
            std::lock_guard lock(tap_->mutex);
            tap_->frame = nullptr;
            tap_->status = nullptr;
        }
        journal_.add(name_ + " engine released");
    }
    strandel::VoidResult play() override { return note("play"); }
    strandel::VoidResult pause() override { return note("pause"); }
    // Numbers are written with six decimals, so a seek to 3.5 reads "seek 3.500000" in the
    // journal.
    strandel::VoidResult seek(double s) override { return note("seek " + std::to_string(s)); }
    strandel::VoidResult set_volume(float v) override { return note("volume " + std::to_string(v)); }
    strandel::VoidResult set_muted(bool m) override { return note(m ? "muted" : "unmuted"); }
    strandel::VoidResult release_decoder() override { return note("release decoder"); }
    void report_pictures_shown(bool reported) override {
        (void)note(reported ? "pictures reported" : "pictures not reported");
    }
    void picture_shown(double pts, std::chrono::steady_clock::time_point) override {
        (void)note("picture shown " + std::to_string(pts));
    }
    void on_frame(FrameCallback cb) override {
        std::lock_guard lock(tap_->mutex);
        // Replaces what an earlier session on the same tap registered, which is why deliveries
        // reach the newest one.
        tap_->frame = std::move(cb);
    }
    void on_status(StatusCallback cb) override {
        std::lock_guard lock(tap_->mutex);
        tap_->status = std::move(cb);
    }

private:
    strandel::VoidResult note(const std::string& what) {
        journal_.add(name_ + " " + what);
        return strandel::ok();
    }
    std::string name_;
    Journal& journal_;
    std::shared_ptr<EngineTap> tap_;
};

// Opens fake sessions named after the path; formats listed in `refuse` fail to open.
struct FakeEngine {
    // A reference, so the journal has to outlive the engine and the sessions it opened.
    Journal& journal;
    std::shared_ptr<EngineTap> tap = std::make_shared<EngineTap>();
    std::vector<strandel::PixelFormat> refuse;

    // The returned opener keeps a pointer to this object, which therefore has to outlive it and
    // stay in place. A change to `refuse` applies from the next open on.
    EngineOpener opener() {
        return [this](const std::string& path, strandel::PixelFormat format)
                   -> strandel::Result<std::unique_ptr<PlayerEngineSession>> {
            // Only the last part of the path is used, so entries do not depend on where the
            // fixtures lie.
            std::string name = std::filesystem::path(path).filename().string();
            // Written before the refusal is decided, so a refused attempt shows in the journal as
            // well.
            journal.add(name + " open " + std::string(strandel::to_string(format)));
            for (auto f : refuse)
                if (f == format) return strandel::fail(strandel::StrandelError::open("refused"));
            return std::unique_ptr<PlayerEngineSession>(std::make_unique<FakeEngineSession>(name, journal, tap));
        };
    }

    // Opens a fake session early, in `format` whatever the file holds.
    EarlyOpener early_opener(strandel::PixelFormat format) {
        // Does not look at `refuse`: an early open succeeds even for a format that the ordinary
        // opener turns down.
        return [this, format](const std::string& path) -> strandel::Result<OpenedSession> {
            std::string name = std::filesystem::path(path).filename().string();
            journal.add(name + " early open " + std::string(strandel::to_string(format)));
            // The size is fixed at 64x48 whatever the file holds; only the NV12 flag follows the
            // format.
            const RendererShape shape{format == strandel::PixelFormat::Nv12, false, 64, 48};
            // Carries no metadata, so a test that wants the stream to describe the file has to add
            // it.
            return OpenedSession{std::make_unique<FakeEngineSession>(name, journal, tap), format, shape, std::nullopt};
        };
    }
};

class FakeRenderer : public PlayerRenderer {
public:
    FakeRenderer(std::string name, Journal& journal, PixelSize size) : name_(std::move(name)), journal_(journal), size_(size) {}
    PixelSize size() const override { return size_; }
    // A picture shown otherwise than at its decoded shape adds how it is shown.
    void upload(const strandel::FrameData&, std::uint32_t w, std::uint32_t h,
                const strandel::DisplayShape& shape) override {
        journal_.add(name_ + " upload " + std::to_string(w) + "x" + std::to_string(h));
        // The default shape adds no entry, so the usual upload leaves one line; a 4:3 sample
        // aspect with transposition adds "shape 4:3 transpose".
        if (shape == strandel::DisplayShape{}) return;
        journal_.add(name_ + " shape " + std::to_string(shape.sample_aspect_num) + ":" +
                     std::to_string(shape.sample_aspect_den) + (shape.transpose ? " transpose" : "") +
                     (shape.mirror_x ? " mirror-x" : "") + (shape.mirror_y ? " mirror-y" : ""));
    }
    void write_params(PixelSize) override {}
    void render(AcquiredDrawable&, bool checkerboard, bool has_frame) override {
        // The suffixes tell what was drawn: "render checker video" is a frame over the
        // checkerboard, a bare "render" has neither.
        journal_.add(name_ + " render" + (checkerboard ? " checker" : "") + (has_frame ? " video" : ""));
    }

private:
    std::string name_;
    Journal& journal_;
    PixelSize size_;
};

// The times of the frames drawn into a view's drawables, in order.
class DrawnFrames {
public:
    // The surface shares this list with its drawables, so the times can still be read after a
    // drawable is gone.
    void add(double pts) {
        std::lock_guard lock(mutex_);
        pts_.push_back(pts);
    }
    std::vector<double> all() const {
        std::lock_guard lock(mutex_);
        return pts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> pts_;
};

// A drawable that notes the frame drawn into it.
class FakeDrawable : public AcquiredDrawable {
public:
    explicit FakeDrawable(std::shared_ptr<DrawnFrames> drawn) : drawn_(std::move(drawn)) {}
    void show_frame(double pts) override { drawn_->add(pts); }

private:
    std::shared_ptr<DrawnFrames> drawn_;
};

class FakeSurface : public PlayerSurface {
public:
    FakeSurface(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
    // The tests take this entry as the proof that the view is gone, so it comes from the
    // destructor and not from a command.
    ~FakeSurface() override { journal_.add(name_ + " view removed"); }
    ViewStatus clear_and_present() override {
        journal_.add(name_ + " clear");
        return common::Unit{};
    }
    ViewStatus update_rect(const PlayerCanvasRect& r) override {
        // Sizes are cut to whole numbers, so 640.7 by 360 reads "rect 640x360"; the position is
        // not recorded.
        journal_.add(name_ + " rect " + std::to_string(int(r.width)) + "x" + std::to_string(int(r.height)));
        return common::Unit{};
    }
    ViewStatus set_hidden(bool hidden) override {
        journal_.add(name_ + (hidden ? " hide" : " show"));
        return common::Unit{};
    }
    // Stays the same whatever rectangle is applied, so `update_rect` does not change the size the
    // player sees.
    PixelSize physical_size() override { return {640, 360}; }
    common::Expected<std::unique_ptr<AcquiredDrawable>, std::string> acquire() override {
        // Each failure uses up one: set to 2, the next two calls fail and the third gives a
        // drawable. Successful calls are not journalled.
        if (failing_acquires > 0) {
            --failing_acquires;
            journal_.add(name_ + " acquire failed");
            return common::unexpected(std::string("acquiring the swap chain failed: Timeout"));
        }
        return std::unique_ptr<AcquiredDrawable>(std::make_unique<FakeDrawable>(drawn));
    }
    common::Expected<std::unique_ptr<PlayerRenderer>, std::string> make_renderer(bool nv12, bool, std::uint32_t w,
                                                                                 std::uint32_t h) override {
        journal_.add(name_ + " renderer " + (nv12 ? "nv12 " : "rgba ") + std::to_string(w) + "x" + std::to_string(h));
        // The renderer takes the view's name, so its uploads and renders appear under "view1" and
        // not under a name of their own.
        return std::unique_ptr<PlayerRenderer>(std::make_unique<FakeRenderer>(name_, journal_, PixelSize{w, h}));
    }

    PixelSize largest_frame() const override { return largest; }
    std::optional<PaintedFrame> take_painted() override {
        std::lock_guard lock(painted_mutex_);
        // Reports a painted picture once: the slot is emptied as it is read, so a second call
        // without a new paint gives nothing.
        return std::exchange(painted_, std::nullopt);
    }
    // What the window does when it paints a picture of the frame at `pts`.
    void paint(double pts) {
        std::lock_guard lock(painted_mutex_);
        // Overwrites a picture not yet taken, so only the latest one is reported.
        painted_ = PaintedFrame{pts, std::chrono::steady_clock::now()};
    }

    std::atomic<int> failing_acquires{0};
    PixelSize largest{8192, 8192};
    std::shared_ptr<DrawnFrames> drawn = std::make_shared<DrawnFrames>();

private:
    std::string name_;
    Journal& journal_;
    std::mutex painted_mutex_;
    std::optional<PaintedFrame> painted_;
};

}  // namespace kelvoro::testing
