// Render benchmark: per frame, upload + parameter write + draw + read-back of 1080p and 4K
// frames, RGBA and NV12, on the GL device the player would get; against a plain memcpy of the
// same frame bytes in the same run. Prints milliseconds per frame, the ratio and the core count.
//   bench/run-render
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/gl/drawable_chain.h"
#include "platform/gl/gl_context.h"
#include "renderer/video_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvoro::gl::DrawableChain;
using kelvoro::gl::GlContext;
using kelvoro::gl::PresentQueue;
using kelvoro::gl::SurfaceConfiguration;
using kelvoro::gl::TextureFormat;
using kelvoro::renderer::VideoRenderer;
using strandel::FrameData;

struct Case {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    bool nv12;
    int frames;
    TextureFormat drawable = TextureFormat::Rgba8UnormSrgb;
    bool has_alpha = false;  // blended over the clear colour
    // The drawable's size; 0 x 0: the frame's.
    std::uint32_t view_width = 0;
    std::uint32_t view_height = 0;
};

struct Timing {
    double wall_ms = -1.0;  // per frame; negative on failure
    double cpu_ms = 0.0;
};

FrameData make_frame(const Case& c) {
    if (!c.nv12) {
        FrameData::Rgba rgba;
        rgba.data.resize(std::size_t{c.width} * c.height * 4);
        for (std::size_t i = 0; i < rgba.data.size(); ++i) rgba.data[i] = static_cast<std::uint8_t>(i * 7);
        return FrameData{rgba};
    }
    FrameData::Nv12 planes;
    planes.y_stride = c.width;
    planes.uv_stride = (c.width - c.width / 2) * 2;
    planes.y.resize(std::size_t{planes.y_stride} * c.height);
    planes.uv.resize(std::size_t{planes.uv_stride} * (c.height - c.height / 2));
    for (std::size_t i = 0; i < planes.y.size(); ++i) planes.y[i] = static_cast<std::uint8_t>(i * 3);
    for (std::size_t i = 0; i < planes.uv.size(); ++i) planes.uv[i] = static_cast<std::uint8_t>(i * 5);
    return FrameData{planes};
}

std::size_t frame_bytes(const FrameData& frame) {
    if (const auto* rgba = frame.rgba()) return rgba->data.size();
    const auto* planes = frame.nv12();
    return planes->y.size() + planes->uv.size();
}

double ms_since(Clock::time_point start, int frames) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// CPU milliseconds of the whole process (every llvmpipe thread included) so far.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Copies the frame's bytes as the engine's hand-off does: the reference for one frame.
double memcpy_ms(const FrameData& frame, int frames) {
    std::vector<std::uint8_t> target(frame_bytes(frame));
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        if (const auto* rgba = frame.rgba()) {
            std::memcpy(target.data(), rgba->data.data(), rgba->data.size());
        } else {
            const auto* planes = frame.nv12();
            std::memcpy(target.data(), planes->y.data(), planes->y.size());
            std::memcpy(target.data() + planes->y.size(), planes->uv.data(), planes->uv.size());
        }
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return ms_since(start, frames);
}

// Milliseconds per frame, wall and CPU, for upload + draw + read-back.
Timing run(const std::shared_ptr<GlContext>& device, const Case& c) {
    auto renderer = VideoRenderer::create(device, c.drawable, c.nv12, c.width, c.height, c.has_alpha);
    if (!renderer) {
        std::fprintf(stderr, "render bench: %s\n", renderer.error().c_str());
        return {};
    }
    const std::uint32_t view_width = c.view_width != 0 ? c.view_width : c.width;
    const std::uint32_t view_height = c.view_height != 0 ? c.view_height : c.height;
    auto queue = std::make_shared<PresentQueue>(2);
    DrawableChain chain(queue, nullptr);
    SurfaceConfiguration config;
    config.format = c.drawable;
    config.width = view_width;
    config.height = view_height;
    chain.configure(device, config);
    const FrameData frame = make_frame(c);

    auto one_frame = [&] {
        (*renderer)->upload(*device, frame, c.width, c.height);
        (*renderer)->write_params(*device, {view_width, view_height});
        auto drawable = chain.acquire();
        if (!drawable) return false;
        (*renderer)->render(*device, *device, *drawable, false, true);
        return queue->take_oldest() != nullptr;
    };
    for (int i = 0; i < 3; ++i)
        if (!one_frame()) return {};
    const auto start = Clock::now();
    const double cpu_start = process_cpu_ms();
    for (int i = 0; i < c.frames; ++i)
        if (!one_frame()) return {};
    return {ms_since(start, c.frames), (process_cpu_ms() - cpu_start) / c.frames};
}

}  // namespace

int main() {
    auto device = GlContext::create("render-bench");
    if (!device) {
        std::fprintf(stderr, "render bench: %s\n", device.error().c_str());
        return 1;
    }
    if (auto current = (*device)->make_current(); !current) {
        std::fprintf(stderr, "render bench: %s\n", current.error().c_str());
        return 1;
    }
    double load[1] = {0.0};
    if (getloadavg(load, 1) != 1) load[0] = -1.0;
    std::printf("render bench: %u cores, load average %.1f, %s\n", std::thread::hardware_concurrency(), load[0],
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    // The player's forms (sRGB drawable, opaque source), then what blending and the sRGB drawable
    // cost against the same frame drawn without them.
    const Case cases[] = {
        {"1080p rgba", 1920, 1080, false, 40},
        {"1080p rgba blended", 1920, 1080, false, 40, TextureFormat::Rgba8UnormSrgb, true},
        {"1080p rgba linear", 1920, 1080, false, 40, TextureFormat::Rgba8Unorm},
        {"1080p nv12", 1920, 1080, true, 40},
        {"1080p nv12 linear", 1920, 1080, true, 40, TextureFormat::Rgba8Unorm},
        // A player's usual size: 1080p shown in an 800 x 450 area.
        {"1080p rgba in 800x450", 1920, 1080, false, 60, TextureFormat::Rgba8UnormSrgb, false, 800, 450},
        {"1080p rgba lin 800x450", 1920, 1080, false, 60, TextureFormat::Rgba8Unorm, false, 800, 450},
        {"1080p nv12 in 800x450", 1920, 1080, true, 60, TextureFormat::Rgba8UnormSrgb, false, 800, 450},
        {"4k rgba", 3840, 2160, false, 12},
        {"4k nv12", 3840, 2160, true, 12},
    };
    double worst = 0.0;
    const char* worst_name = "";
    for (const Case& c : cases) {
        const Timing timing = run(*device, c);
        if (timing.wall_ms < 0.0) return 1;
        const double render = timing.wall_ms;
        const double copy = memcpy_ms(make_frame(c), c.frames * 4);
        std::printf("%-22s %4ux%-4u upload+draw+read-back %8.2f ms (CPU %7.2f ms)  memcpy %6.3f ms  ratio %6.1f\n",
                    c.name, c.width, c.height, render, timing.cpu_ms, copy, render / copy);
        if (render / copy > worst) {
            worst = render / copy;
            worst_name = c.name;
        }
    }
    if (getloadavg(load, 1) != 1) load[0] = -1.0;
    std::printf("worst ratio render / memcpy: %.1f (%s), load average at the end %.1f\n", worst, worst_name, load[0]);
    return 0;
}
