// Render benchmark: per frame, upload + parameter write + draw + read-back of 1080p and 4K
// frames, RGBA and NV12, on the GL device the player would get; against a plain memcpy of the
// same frame bytes in the same run. Prints milliseconds per frame, the ratio and the core count.
//   bench/run-render
#include <chrono>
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

bool run(const std::shared_ptr<GlContext>& device, const Case& c) {
    auto renderer = VideoRenderer::create(device, TextureFormat::Rgba8UnormSrgb, c.nv12, c.width, c.height);
    if (!renderer) {
        std::fprintf(stderr, "render bench: %s\n", renderer.error().c_str());
        return false;
    }
    auto queue = std::make_shared<PresentQueue>(2);
    DrawableChain chain(queue, nullptr);
    SurfaceConfiguration config;
    config.width = c.width;
    config.height = c.height;
    chain.configure(device, config);
    const FrameData frame = make_frame(c);

    auto one_frame = [&] {
        (*renderer)->upload(*device, frame, c.width, c.height);
        (*renderer)->write_params(*device, {c.width, c.height});
        auto drawable = chain.acquire();
        if (!drawable) return false;
        (*renderer)->render(*device, *device, *drawable, false, true);
        return queue->take_oldest() != nullptr;
    };
    for (int i = 0; i < 3; ++i)
        if (!one_frame()) return false;
    const auto start = Clock::now();
    for (int i = 0; i < c.frames; ++i)
        if (!one_frame()) return false;
    const double render = ms_since(start, c.frames);
    const double copy = memcpy_ms(frame, c.frames * 4);
    std::printf("%-11s %4ux%-4u upload+draw+read-back %8.2f ms  memcpy %6.3f ms  ratio %6.1f\n", c.name, c.width,
                c.height, render, copy, render / copy);
    return true;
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
    const Case cases[] = {
        {"1080p rgba", 1920, 1080, false, 40},
        {"1080p nv12", 1920, 1080, true, 40},
        {"4k rgba", 3840, 2160, false, 12},
        {"4k nv12", 3840, 2160, true, 12},
    };
    for (const Case& c : cases)
        if (!run(*device, c)) return 1;
    return 0;
}
