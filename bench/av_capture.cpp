// Watches what a person would see and hear: a small patch of the X display (grabbed about every
// millisecond with XShmGetImage) and the sound reaching the PulseAudio sink (recorded from the
// default sink's monitor). Prints, as they happen, one line per change on standard output:
//   picture on|off SECONDS   the patch turned bright or dark, at the grab's time
//   sound on|off SECONDS     a tone started or stopped, at the time the sink played that sample
// SECONDS are CLOCK_MONOTONIC. The sound's times come from the sink's own timing (the stream's
// latency as the server reports it, negative for a monitor that records ahead of playing), not
// from counting samples, so a sink whose clock runs fast does not skew them.
// Runs until standard input closes or a SIGTERM/SIGINT. Started by bench/av_offset_bench.mjs.
// Usage: av_capture X Y SIZE   (the patch's top-left corner on the root window and its side)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <pulse/pulseaudio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> stop_requested{false};
std::mutex print_mutex;

void on_signal(int) { stop_requested.store(true); }

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void print_event(const char* what, bool on, double seconds) {
    std::lock_guard lock(print_mutex);
    std::printf("%s %s %.6f\n", what, on ? "on" : "off", seconds);
    std::fflush(stdout);
}

// A level with hysteresis: on above `high`, off below `low`.
struct Edge {
    double low, high;
    bool on = false;
    // True when the level crossed into the other state.
    bool update(double level) {
        if (!on && level > high) return on = true;
        if (on && level < low) {
            on = false;
            return true;
        }
        return false;
    }
};

int watch_picture(int x, int y, int size) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "av_capture: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &segment, static_cast<unsigned>(size), static_cast<unsigned>(size));
    if (!image) {
        std::fprintf(stderr, "av_capture: no shared-memory image\n");
        return 1;
    }
    segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    XShmAttach(display, &segment);
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);  // goes once both sides detach
    Edge edge{64.0, 160.0};
    while (!stop_requested.load()) {
        const double before = monotonic_seconds();
        XShmGetImage(display, RootWindow(display, screen), image, x, y, AllPlanes);
        const double after = monotonic_seconds();
        double sum = 0.0;
        for (int row = 0; row < size; ++row)
            for (int column = 0; column < size; ++column) {
                const unsigned long pixel = XGetPixel(image, column, row);
                sum += static_cast<double>((pixel >> 8) & 0xff);  // green
            }
        if (edge.update(sum / (size * size))) print_event("picture", edge.on, (before + after) / 2.0);
        usleep(700);
    }
    XShmDetach(display, &segment);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XCloseDisplay(display);
    return 0;
}

constexpr std::uint32_t kRate = 48000;

struct SoundWatch {
    pa_threaded_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    // The tone's envelope: the largest magnitude over the last millisecond.
    Edge edge{0.02, 0.1};
    double quiet_since = 0.0;
    int window_samples = 0;
    float window_peak = 0.0f;
    double window_start = 0.0;
    bool failed = false;
};

void read_sound(pa_stream* stream, size_t, void* user) {
    auto& watch = *static_cast<SoundWatch*>(user);
    for (;;) {
        pa_usec_t latency = 0;
        int negative = 0;
        const double now = monotonic_seconds();
        const bool timed = pa_stream_get_latency(stream, &latency, &negative) == 0;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (!data || !timed) {  // a hole, or no timing yet: skipped
            pa_stream_drop(stream);
            continue;
        }
        // The sample at the read index was played `latency` ago (or will be, when negative).
        const double first = now + (negative ? 1.0 : -1.0) * static_cast<double>(latency) / 1e6;
        const auto* samples = static_cast<const float*>(data);
        const size_t count = bytes / sizeof(float);
        for (size_t i = 0; i < count; ++i) {
            const double t = first + static_cast<double>(i) / kRate;
            if (watch.window_samples == 0) watch.window_start = t;
            watch.window_peak = std::max(watch.window_peak, std::fabs(samples[i]));
            if (++watch.window_samples < static_cast<int>(kRate / 1000)) continue;
            // The onset is the window's first sample: a tone starting at a sine's zero rises
            // past the threshold within its first tenth of a millisecond.
            if (watch.edge.update(watch.window_peak)) print_event("sound", watch.edge.on, watch.window_start);
            watch.window_samples = 0;
            watch.window_peak = 0.0f;
        }
        pa_stream_drop(stream);
    }
}

void stream_state(pa_stream* stream, void* user) {
    auto& watch = *static_cast<SoundWatch*>(user);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED) watch.failed = true;
    if (state == PA_STREAM_READY || state == PA_STREAM_FAILED) pa_threaded_mainloop_signal(watch.loop, 0);
}

void context_state(pa_context* context, void* user) {
    auto& watch = *static_cast<SoundWatch*>(user);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) watch.failed = true;
    if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) pa_threaded_mainloop_signal(watch.loop, 0);
}

// Starts recording the default sink's monitor; the callbacks run on the main loop's thread.
bool watch_sound(SoundWatch& watch, pa_context*& context) {
    watch.loop = pa_threaded_mainloop_new();
    context = pa_context_new(pa_threaded_mainloop_get_api(watch.loop), "av_capture");
    pa_context_set_state_callback(context, context_state, &watch);
    pa_threaded_mainloop_lock(watch.loop);
    pa_threaded_mainloop_start(watch.loop);
    bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0;
    while (ok && pa_context_get_state(context) != PA_CONTEXT_READY && !watch.failed)
        pa_threaded_mainloop_wait(watch.loop);
    ok = ok && !watch.failed;
    if (ok) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        watch.stream = pa_stream_new(context, "av_capture monitor", &spec, nullptr);
        pa_stream_set_state_callback(watch.stream, stream_state, &watch);
        pa_stream_set_read_callback(watch.stream, read_sound, &watch);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = kRate * sizeof(float) * 5 / 1000;  // 5 ms
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        ok = pa_stream_connect_record(watch.stream, "@DEFAULT_MONITOR@", &attr, flags) >= 0;
        while (ok && pa_stream_get_state(watch.stream) != PA_STREAM_READY && !watch.failed)
            pa_threaded_mainloop_wait(watch.loop);
        ok = ok && !watch.failed;
    }
    pa_threaded_mainloop_unlock(watch.loop);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: av_capture X Y SIZE\n");
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    SoundWatch sound;
    pa_context* context = nullptr;
    if (!watch_sound(sound, context)) {
        std::fprintf(stderr, "av_capture: cannot record the sink's monitor\n");
        return 1;
    }
    // Standard input closing (the driver gone) ends the run too.
    std::thread stdin_watch([] {
        char buffer[64];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
        stop_requested.store(true);
    });
    stdin_watch.detach();
    {
        std::lock_guard lock(print_mutex);
        std::printf("ready %.6f\n", monotonic_seconds());
        std::fflush(stdout);
    }
    const int status = watch_picture(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
    pa_threaded_mainloop_stop(sound.loop);
    pa_stream_disconnect(sound.stream);
    pa_stream_unref(sound.stream);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_free(sound.loop);
    return status;
}
