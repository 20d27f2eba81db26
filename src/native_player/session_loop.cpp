/*
 * Polls the tab's shared controls and, on each turn, compares them with what was last applied, so
 * the engine and the surface hear only of differences. Engine callbacks reach the loop through
 * mailboxes alone, which lets the session, the renderer and the counters stay unlocked on the
 * player thread. A frame goes from the callback into a one-slot mailbox, is uploaded to the
 * renderer, and is drawn once a dirty flag is set and the tab may draw. Start-up opens the
 * session, installs the callbacks and then builds the renderer; a failed step releases what was
 * taken and no turn runs.
 */
#include "native_player/session_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "native_player/events.h"

namespace kelvoro {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Shortest gap between two status events to the page, so at most about ten a second.
constexpr milliseconds kStatusInterval{100};
// Pause after a failed acquire, before the next turn tries again.
constexpr milliseconds kAcquireRetry{8};
// The two idle sleeps also bound how soon a changed control is noticed: about 2 ms for a visible
// tab, 16 ms for a hidden one.
constexpr milliseconds kIdleSleep{2};
constexpr milliseconds kHiddenSleep{16};
// How long the player waits for the session opened while probing before opening its own.
constexpr milliseconds kEarlyOpenWait{5000};
// The gap between 1.0f and the next larger float. Smaller differences count as no change, so the
// engine is not called for rounding noise.
constexpr float kVolumeEpsilon = 1.0f / 8388608.0f;  // 2^-23

// One frame handed over by the engine: its pixel buffers are the engine's own, taken over.
struct LatestFrame {
    strandel::FrameData pixels;
    double pts = 0.0;
    // Starts at 1 for the first accepted frame, so 0 in the loop's `last_seq_` means none was
    // uploaded yet.
    std::uint64_t seq = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    strandel::DisplayShape shape;
};

// A one-slot mailbox: a newer item replaces one not yet taken.
template <class T>
class Mailbox {
public:
    // The replaced item is destroyed after `exchange` has released the lock, so freeing a large
    // frame does not hold up the other thread.
    void put(T item) { (void)exchange(std::move(item)); }
    // Puts the item; the one it replaced, if any.
    std::optional<T> exchange(T item) {
        std::lock_guard lock(mutex_);
        std::optional<T> replaced = std::move(item_);
        item_ = std::move(item);
        return replaced;
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        std::optional<T> out = std::move(item_);
        // Moving from an optional leaves it engaged. Without this reset the next `take` would
        // return an item whose contents are already gone.
        item_.reset();
        return out;
    }

private:
    std::mutex mutex_;
    std::optional<T> item_;
};

// What the engine's callbacks share with the loop.
struct Mailboxes {
    // Filled by the engine's callback and emptied by the loop. When the loop is slower, it skips
    // to the newest frame instead of queueing old ones.
    Mailbox<LatestFrame> frames;
    // The last frame the loop uploaded, whose buffers go back to the engine with its next frame.
    Mailbox<LatestFrame> spare;
    Mailbox<strandel::SessionStatus> statuses;
    // Counts accepted frames, including those replaced before the loop took them; frames refused
    // for their size are not counted.
    std::atomic<std::uint64_t> frames_delivered{0};
};

// Joins the text and its newline first, so one write carries the whole line.
void write_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Formats twice: the first call only measures, the second fills a string of that length and puts
// the terminator over the string's own. "%ux%u" with 1920 and 1080 measures 9. A negative result
// gives an empty string. The values must match the pattern and be types that printf accepts, so
// not `std::string`.
template <class... A>
std::string format(const char* pattern, A... values) {
    int n = std::snprintf(nullptr, 0, pattern, values...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, pattern, values...);
    return out;
}

std::uint64_t micros_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// NaN fails the comparison too, so -3.0 and NaN both give 0.0.
double non_negative(double seconds) { return seconds > 0.0 ? seconds : 0.0; }

// A frame without RGBA data is taken to hold NV12, whose size is that of both planes: 1920x1080
// without padding gives 2073600 + 1036800 = 3110400 bytes.
std::size_t byte_count(const strandel::FrameData& pixels) {
    if (const auto* rgba = pixels.rgba()) return rgba->data.size();
    const auto* nv12 = pixels.nv12();
    return nv12->y.size() + nv12->uv.size();
}

// The AV-probe file: opened for appending, created with 0666 less the umask.
int open_probe_file() {
    // Without the variable the result is -1, the same as for a failed open, and the loop then
    // writes no probe lines.
    const char* name = std::getenv("KELVORO_AV_PROBE");
    if (!name) return -1;
    return ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void emit_ignoring_failure(AppHandle& app, std::uint64_t page, std::string_view event,
                           const nlohmann::json& payload) {
    // An event that cannot be delivered must not end playback, so whatever the emit throws is
    // dropped.
    try {
        app.emit_to_page(page, event, payload);
    } catch (...) {
    }
}

// One player's state and steps, meant for a single `run`. The `applied_` fields hold what was last
// sent to the engine or the surface; the atomics in `controls` hold what is wanted now.
class PlayerLoop {
public:
    // Only a reference to the services is kept, so they must outlive the loop.
    PlayerLoop(LoopArgs args, const LoopServices& services) : a_(std::move(args)), services_(services) {}

    // A failed `start` has already released its resources, so `clean_up` runs only after a
    // successful one. The stop flag is read between turns, so a stop waits for the current turn,
    // its sleep included.
    void run() {
        if (!start()) return;
        while (!a_.controls->stop_requested.load(std::memory_order_relaxed)) turn();
        clean_up();
    }

private:
    // Being visible is not enough: the tab must also be the current render owner, which can change
    // between turns.
    bool may_draw(bool hidden) const {
        return !hidden && RENDER_OWNER.load(std::memory_order_acquire) == a_.tab_id;
    }
    // For media without alpha the control has no effect.
    bool checkerboard_wanted() const {
        return a_.has_alpha && a_.controls->checkerboard.load(std::memory_order_relaxed);
    }

    // Start-up: everything before the first turn. False when the file could not be opened.
    bool start() {
        // This local hides the `format` helper for the rest of the function, so the messages here
        // are joined with `+`. `open_session` may change it to RGBA.
        auto format = choose_pixel_format(a_.pix_fmt);
        debug_on_ = std::getenv("KELVORO_PLAYER_DEBUG") != nullptr;
        if (debug_on_)
            write_line("native player: pix_fmt=" + a_.pix_fmt + " codec=" + a_.codec + " -> " +
                       std::string(strandel::to_string(format)));
        // Opening can take a while, so a tab that may draw is cleared first. A failure here is
        // only logged.
        if (may_draw(a_.controls->hidden.load(std::memory_order_relaxed))) {
            auto cleared = a_.surface->clear_and_present();
            if (!cleared) write_line("native player: pre-open clear failed (continuing): " + cleared.error());
        }
        // The size check comes first, so media that is too large never reaches the engine.
        if (!fits(PixelSize{a_.width, a_.height}) || !open_session(format)) {
            drop_pending_rect(a_.tab_id);
            a_.surface.reset();
            a_.controls.reset();
            return false;
        }
        // The callbacks are in place before the first turn can send `play`.
        install_callbacks();
        (void)session_->set_volume(a_.controls->load_volume());
        if (a_.controls->muted.load(std::memory_order_relaxed)) (void)session_->set_muted(true);

        // Read after `open_session`, because a fallback to RGBA must also decide which renderer is
        // built.
        nv12_ = format == strandel::PixelFormat::Nv12;
        auto renderer = a_.surface->make_renderer(nv12_, a_.has_alpha, a_.width, a_.height);
        if (!renderer) {
            write_line("native player renderer: " + renderer.error());
            session_.reset();
            drop_pending_rect(a_.tab_id);
            a_.surface.reset();
            a_.controls.reset();
            return false;
        }
        renderer_ = std::move(*renderer);
        if (debug_on_) write_line("native player: renderer built");
        media_duration_ = non_negative(a_.duration);
        checker_on_ = checkerboard_wanted();
        surface_size_ = a_.surface->physical_size();
        auto now = Clock::now();
        // Set one second back, well past the status interval, so the first turn sends a status at
        // once.
        last_status_at_ = now - std::chrono::seconds(1);
        applied_volume_ = a_.controls->load_volume();
        applied_muted_ = a_.controls->muted.load(std::memory_order_relaxed);
        probe_fd_ = open_probe_file();
        loop_started_at_ = last_probe_at_ = last_debug_at_ = now;
        return true;
    }

    // Media larger than the renderer draws is refused before the engine decodes any of it.
    bool fits(PixelSize size) const {
        // Each side is compared by itself and an equal size fits: with a limit of 4096x4096,
        // 4096x100 passes and 4097x100 is refused.
        const PixelSize largest = a_.surface->largest_frame();
        if (size.width <= largest.width && size.height <= largest.height) return true;
        write_line(format("native player load: the video is %ux%u pixels, larger than the %ux%u this player can draw",
                          size.width, size.height, largest.width, largest.height));
        return false;
    }

    // Tries the session opened during probing, then a fresh one in the chosen format, then RGBA if
    // that format was NV12. The fallback is written back through `format`, so the caller builds a
    // matching renderer.
    bool open_session(strandel::PixelFormat& format) {
        if (take_early_session(format)) return true;
        auto opened = services_.open_engine(a_.path, format);
        if (!opened && format == strandel::PixelFormat::Nv12) {
            write_line("native player: Nv12 unavailable (" + opened.error().display() + "); falling back to Rgba");
            format = strandel::PixelFormat::Rgba;
            opened = services_.open_engine(a_.path, format);
        }
        if (!opened) {
            write_line("native player load: " + opened.error().display());
            return false;
        }
        session_ = std::move(*opened);
        return true;
    }

    // The session opened while the file was probed, when it delivers the format chosen here.
    bool take_early_session(strandel::PixelFormat format) {
        if (!a_.early) return false;
        // May block the start for as long as `kEarlyOpenWait`. The early session is let go
        // afterwards whether or not it gave a result.
        session_ = a_.early->take(format, kEarlyOpenWait);
        a_.early.reset();
        if (debug_on_)
            write_line(session_ ? "native player: the session opened while probing is taken"
                                : "native player: the session opened while probing is not usable; opening again");
        return session_ != nullptr;
    }

    void install_callbacks() {
        // Each callback holds its own share of the mailboxes, so they live as long as the callback
        // does, even after the loop drops its pointer.
        mailboxes_ = std::make_shared<Mailboxes>();
        // Runs on the engine thread. The frame's buffers are taken, not copied; in their place
        // the engine gets back those of a frame the loop is done with (or never took), for a
        // later frame. A frame larger than the renderer draws is dropped.
        session_->on_frame([boxes = mailboxes_, largest = a_.surface->largest_frame()](strandel::VideoFrame& frame) {
            // Returning before the move leaves the buffers with the engine and the frame
            // uncounted.
            if (frame.width > largest.width || frame.height > largest.height) return;
            LatestFrame taken{std::move(frame.pixels), frame.pts,
                              boxes->frames_delivered.fetch_add(1, std::memory_order_acq_rel) + 1, frame.width,
                              frame.height, frame.shape};
            // A replaced frame was never seen by the loop, so its buffers are free to reuse at
            // once; the spare is asked for only when nothing was replaced. For the first frame
            // there is neither, and the engine gets its pixels object back moved from.
            std::optional<LatestFrame> done = boxes->frames.exchange(std::move(taken));
            if (!done) done = boxes->spare.take();
            if (done) frame.pixels = std::move(done->pixels);
        });
        session_->on_status([boxes = mailboxes_](const strandel::SessionStatus& status) { boxes->statuses.put(status); });
    }

    // The order matters. A seek is applied before play, so that play after a seek from the end
    // goes on from the target rather than from 0. Play comes before the release check, so a tab
    // that starts playing keeps its decoder. Frames are taken before drawing, so the newest one is
    // drawn in the same turn.
    void turn() {
        apply_pending_rect();
        bool hidden = apply_visibility();
        report_painted(hidden);
        apply_seek();
        apply_playing();
        release_while_put_away(hidden);
        apply_volume();
        take_frame();
        take_status();
        write_probe_line();
        bool checker_now = checkerboard_wanted();
        draw_or_sleep(hidden, checker_now != checker_on_);
        ++iters_;
        write_debug_lines(hidden);
        send_status();
        checker_on_ = checker_now;
    }

    // Runs before `draw_or_sleep` reads the surface's size in this turn.
    void apply_pending_rect() {
        if (auto rect = take_rect_slot(a_.tab_id)) (void)a_.surface->update_rect(*rect);
    }

    bool apply_visibility() {
        bool hidden = a_.controls->hidden.load(std::memory_order_relaxed);
        // The applied value starts as false, so a tab that starts hidden is told so in the first
        // turn and a visible one gets no call.
        if (hidden != applied_hidden_) {
            (void)a_.surface->set_hidden(hidden);
            applied_hidden_ = hidden;
        }
        // Later steps use this one reading, so a change made during the turn cannot split them.
        return hidden;
    }

    // While the player draws, the engine learns when each frame's picture reaches the screen,
    // so that it starts the sound with the picture; a player that does not draw tells nothing.
    void report_painted(bool hidden) {
        bool reporting = may_draw(hidden);
        if (reporting != reporting_painted_) {
            session_->report_pictures_shown(reporting);
            reporting_painted_ = reporting;
        }
        if (auto painted = a_.surface->take_painted()) session_->picture_shown(painted->pts, painted->at);
    }

    void apply_seek() {
        double target = a_.controls->take_seek();
        // A target that is not finite means there is no seek to make.
        if (!std::isfinite(target)) return;
        double t = non_negative(target);
        auto done = session_->seek(t);
        if (!done) {
            write_line("native player seek: " + done.error().display());
            return;
        }
        // Reached only when the seek was accepted; a failed one leaves the position and the end
        // state as they were. The position is set now, so the page sees the target before the
        // engine's next status.
        ended_ = false;
        position_ = t;
        status_may_predate_seek_ = true;
    }

    void apply_playing() {
        bool playing = a_.controls->playing.load(std::memory_order_relaxed);
        if (playing == applied_playing_) return;
        strandel::VoidResult done = strandel::ok();
        if (!playing) {
            done = session_->pause();
        } else {
            // Play after the end starts over: a 12.5 s clip that has ended is sent back to 0
            // first. If that seek fails, play is still sent.
            if (ended_) {
                auto rewound = session_->seek(0.0);
                if (rewound) {
                    position_ = 0.0;
                    status_may_predate_seek_ = true;
                } else {
                    write_line("native player restart seek: " + rewound.error().display());
                }
            }
            done = session_->play();
            ended_ = false;
        }
        // Recorded even when the call failed, so a failing engine is not called again on every
        // turn; the next change of the control tries again.
        applied_playing_ = playing;
        if (!done) write_line("native player play/pause: " + done.error().display());
    }

    // A tab that is paused and hidden gives its decoder and its spare frame back: the engine
    // opens the file again at the next play and goes on from the same frame (or from the target
    // of a seek made meanwhile, which opens nothing), and the renderer keeps the picture for
    // when the tab is shown again.
    void release_while_put_away(bool hidden) {
        // Being shown or playing rearms the release, so it happens once for each stretch of being
        // hidden and paused.
        if (!hidden || applied_playing_) {
            released_ = false;
            return;
        }
        if (released_) return;
        released_ = true;
        // The spare goes first, so that the engine's trim after its release returns it too.
        (void)mailboxes_->spare.take();
        (void)session_->release_decoder();
    }

    void apply_volume() {
        float volume = a_.controls->load_volume();
        if (std::fabs(volume - applied_volume_) > kVolumeEpsilon) {
            (void)session_->set_volume(volume);
            applied_volume_ = volume;
        }
        bool muted = a_.controls->muted.load(std::memory_order_relaxed);
        if (muted != applied_muted_) {
            (void)session_->set_muted(muted);
            applied_muted_ = muted;
        }
    }

    void take_frame() {
        auto frame = mailboxes_->frames.take();
        if (!frame) return;
        auto started = Clock::now();
        // A zero side counts as 1, so 0x720 asks for a 1x720 renderer.
        PixelSize size{std::max<std::uint32_t>(frame->width, 1), std::max<std::uint32_t>(frame->height, 1)};
        // The frame size can change within a stream, and the renderer is built for one size.
        if (size != renderer_->size()) rebuild_renderer(size);
        renderer_->upload(frame->pixels, frame->width, frame->height, frame->shape);
        upload_us_ += micros_since(started);
        has_frame_ = true;
        ++uploads_;
        last_pts_ = frame->pts;
        last_seq_ = frame->seq;
        if (debug_on_ && uploads_ == 1)
            write_line(format("native player: first frame uploaded %ux%u %s bytes=%zu", frame->width, frame->height,
                              frame->pixels.rgba() ? "rgba" : "nv12", byte_count(frame->pixels)));
        // Handed over only after the upload and the debug line have read the pixels, since the
        // engine may then reuse the buffers.
        mailboxes_->spare.put(std::move(*frame));
        // Stays set while the tab may not draw, so the picture appears once it may.
        dirty_ = true;
    }

    // A renderer that cannot be built for the new size leaves the old one, which skips frames of
    // a size other than its own.
    void rebuild_renderer(PixelSize size) {
        // The old renderer stays in place until the new one exists. The pixel format is fixed at
        // start-up, so only the size differs.
        auto rebuilt = a_.surface->make_renderer(nv12_, a_.has_alpha, size.width, size.height);
        if (rebuilt) {
            renderer_ = std::move(*rebuilt);
            return;
        }
        write_line("native player renderer: " + rebuilt.error());
    }

    void take_status() {
        auto status = mailboxes_->statuses.take();
        if (!status) return;
        media_duration_ = non_negative(status->duration);
        position_ = status->current_time;
        // Only the engine knows its last frame is shown: a paused position held at the duration
        // may still have frames to come.
        bool at_end = status->ended && !status->playing && media_duration_ > 0.0;
        // The engine may have reported the end just before it took a seek we sent; statuses
        // come at least 100 ms apart, so only the first one after a seek can be that stale.
        bool stale = status_may_predate_seek_;
        status_may_predate_seek_ = false;
        if (at_end && !stale) {
            // Cleared together with the control, so the next turn sees no difference and sends no
            // pause. With `ended_` set, the next play rewinds.
            applied_playing_ = false;
            a_.controls->playing.store(false, std::memory_order_relaxed);
            ended_ = true;
        }
    }

    // Writes at most one line a second, and none without a probe file.
    void write_probe_line() {
        if (probe_fd_ < 0) return;
        auto now = Clock::now();
        if (now - last_probe_at_ < std::chrono::seconds(1)) return;
        last_probe_at_ = now;
        double wall = std::chrono::duration<double>(now - loop_started_at_).count();
        std::uint64_t delivered = mailboxes_->frames_delivered.load(std::memory_order_acquire);
        // With 120 frames delivered and number 117 uploaded last, this gives 3. The comparison
        // keeps the unsigned subtraction from wrapping.
        std::uint64_t behind = delivered > last_seq_ ? delivered - last_seq_ : 0;
        // Until a frame is uploaded, the pts columns print as nan.
        std::string line = format("wall=%7.2f clock=%7.2f pts=%7.2f pts-clock=%+7.3f behind=%3llu uploads=%5llu presents=%5llu\n",
                                  wall, position_, last_pts_, last_pts_ - position_,
                                  static_cast<unsigned long long>(behind), static_cast<unsigned long long>(uploads_),
                                  static_cast<unsigned long long>(presents_));
        (void)!::write(probe_fd_, line.data(), line.size());
    }

    // Each turn ends in one of three ways: a draw, the one-time preparation of the renderer, or a
    // sleep. A changed size draws at once if the tab may draw; otherwise it is remembered in
    // `dirty_`, as a checkerboard change is.
    void draw_or_sleep(bool hidden, bool checker_changed) {
        PixelSize size = a_.surface->physical_size();
        bool draw = false;
        if (size != surface_size_) {
            surface_size_ = size;
            if (may_draw(hidden)) draw = true;
            else dirty_ = true;
        } else {
            if (checker_changed) dirty_ = true;
            draw = may_draw(hidden) && dirty_;
        }
        // Drawing comes before preparation, so a visible tab first shows its empty view and
        // readies the renderer on a later turn. A hidden tab prepares on its first turn.
        if (draw) this->draw();
        else if (!has_frame_ && !renderer_prepared_) prepare_renderer();
        else services_.sleep(hidden ? kHiddenSleep : kIdleSleep);
    }

    // While the first frame is being decoded, the renderer readies its first draw of one.
    void prepare_renderer() {
        auto started = Clock::now();
        renderer_->prepare();
        renderer_prepared_ = true;
        if (debug_on_)
            write_line(format("native player: renderer prepared in %llu us",
                              static_cast<unsigned long long>(micros_since(started))));
    }

    void draw() {
        bool checkerboard = checkerboard_wanted();
        auto started = Clock::now();
        renderer_->write_params(surface_size_);
        auto drawable = a_.surface->acquire();
        if (!drawable) {
            ++acquire_err_;
            services_.sleep(kAcquireRetry);
            // Needed for a draw caused by a resize: the new size is already recorded, so without
            // this flag the next turn would see no change and not try again.
            dirty_ = true;
            return;
        }
        acquire_us_ += micros_since(started);
        // Before the first frame there is no timestamp to attach, as `last_pts_` is still NaN.
        if (has_frame_) (*drawable)->show_frame(last_pts_);
        auto render_started = Clock::now();
        renderer_->render(**drawable, checkerboard, has_frame_);
        render_us_ += micros_since(render_started);
        // Draws of the empty view do not count: the event is sent once, after the first draw that
        // contains a frame.
        if (!first_frame_sent_ && has_frame_) {
            if (debug_on_)
                write_line(format("native player: first frame drawn (acquire %llu us, render %llu us)",
                                  static_cast<unsigned long long>(acquire_us_),
                                  static_cast<unsigned long long>(render_us_)));
            emit_ignoring_failure(*a_.app, a_.page, kFirstFrameEvent, FirstFrameEvent{a_.tab_id}.to_json());
            first_frame_sent_ = true;
        }
        dirty_ = false;
        ++presents_;
    }

    void write_debug_lines(bool hidden) {
        if (!debug_on_) return;
        auto now = Clock::now();
        if (now - last_debug_at_ < std::chrono::seconds(1)) return;
        // The times are sums in microseconds since the last report, cut to whole milliseconds, so
        // 2999 us prints as 2. Uploads, presents and acquire errors in the next line are totals
        // since the start.
        write_line(format("native player timing: iters=%llu upload=%llums acquire=%llums render=%llums",
                          static_cast<unsigned long long>(iters_), static_cast<unsigned long long>(upload_us_ / 1000),
                          static_cast<unsigned long long>(acquire_us_ / 1000),
                          static_cast<unsigned long long>(render_us_ / 1000)));
        iters_ = 0;
        last_debug_at_ = now;
        PixelSize view = a_.surface->physical_size();
        PixelSize tex = renderer_->size();
        write_line(format("native player: playing=%s t=%.2f/%.2f uploads=%llu presents=%llu acquire_err=%llu "
                          "has_frame=%s hidden=%s tex=%ux%u surface=(%u, %u)",
                          a_.controls->playing.load(std::memory_order_relaxed) ? "true" : "false", position_,
                          media_duration_, static_cast<unsigned long long>(uploads_),
                          static_cast<unsigned long long>(presents_), static_cast<unsigned long long>(acquire_err_),
                          has_frame_ ? "true" : "false", hidden ? "true" : "false", tex.width, tex.height, view.width,
                          view.height));
        upload_us_ = acquire_us_ = render_us_ = 0;
    }

    void send_status() {
        auto now = Clock::now();
        if (now - last_status_at_ < kStatusInterval) return;
        // Set before the emit, so a failed event is not retried until the next interval.
        last_status_at_ = now;
        PlaybackStatus status{a_.tab_id, a_.controls->playing.load(std::memory_order_relaxed), position_,
                              media_duration_, a_.has_alpha};
        emit_ignoring_failure(*a_.app, a_.page, kStatusEvent, status.to_json());
    }

    // The session goes first, while everything it worked with still exists, and the renderer goes
    // before the surface that made it. Dropping the pending rectangle leaves none behind for this
    // tab.
    void clean_up() {
        session_.reset();
        drop_pending_rect(a_.tab_id);
        if (probe_fd_ >= 0) ::close(probe_fd_);
        probe_fd_ = -1;
        renderer_.reset();
        mailboxes_.reset();
        a_.surface.reset();
        a_.controls.reset();
    }

    LoopArgs a_;
    const LoopServices& services_;
    std::unique_ptr<PlayerEngineSession> session_;
    // Shared with the engine's callbacks; the other fields declared here are used by the loop
    // alone.
    std::shared_ptr<Mailboxes> mailboxes_;
    std::unique_ptr<PlayerRenderer> renderer_;
    bool nv12_ = false;

    bool applied_hidden_ = false;
    bool applied_playing_ = false;
    bool reporting_painted_ = false;
    bool released_ = false;
    bool ended_ = false;
    // Set by a seek and cleared by the next status, whose report of the end is then ignored.
    bool status_may_predate_seek_ = false;
    float applied_volume_ = 1.0f;
    bool applied_muted_ = false;
    double position_ = 0.0;
    double media_duration_ = 0.0;
    bool has_frame_ = false;
    bool first_frame_sent_ = false;
    bool renderer_prepared_ = false;
    // Starts true, so a tab that may draw does so before any frame has arrived.
    bool dirty_ = true;
    PixelSize surface_size_;
    bool checker_on_ = false;
    // NaN until the first upload.
    double last_pts_ = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t last_seq_ = 0;
    std::uint64_t uploads_ = 0, presents_ = 0, acquire_err_ = 0, iters_ = 0;
    std::uint64_t upload_us_ = 0, acquire_us_ = 0, render_us_ = 0;
    Clock::time_point loop_started_at_, last_probe_at_, last_debug_at_, last_status_at_;
    bool debug_on_ = false;
    int probe_fd_ = -1;
};

}  // namespace

// A longer name with the same beginning does not match: "yuv420p10le" gives RGBA.
strandel::PixelFormat choose_pixel_format(std::string_view pix_fmt) {
    bool nv12 = pix_fmt == "nv12" || pix_fmt == "yuv420p" || pix_fmt == "yuvj420p";
    return nv12 ? strandel::PixelFormat::Nv12 : strandel::PixelFormat::Rgba;
}

void sleep_for_real(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Blocks until the player stops or fails to start. A failed start is only logged, so the caller
// cannot tell the two apart. `services` is used by reference during the whole call.
void run_session_loop(LoopArgs args, const LoopServices& services) {
    PlayerLoop loop(std::move(args), services);
    loop.run();
}

}  // namespace kelvoro
