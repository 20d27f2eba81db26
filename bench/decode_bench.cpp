// Decodes a whole clip through the engine's video decoder into RGBA or NV12 and prints
// "frames=N seconds=S fps=F". It decodes on a thread of its own, as a session does (the main
// thread's allocator behaves differently with frame-sized buffers). Started by bench/run-decode
// and bench/run-pacing.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "decoder.h"

namespace {

int decode_all(const char* clip, strandel::PixelFormat format) {
    const auto started = std::chrono::steady_clock::now();
    auto decoder = strandel::FfmpegDecoder::open_inner(clip, format);
    if (!decoder) {
        std::fprintf(stderr, "decode_bench: %s\n", decoder.error().display().c_str());
        return 1;
    }
    long frames = 0;
    for (;;) {
        auto frame = decoder->next_frame();
        if (!frame) {
            std::fprintf(stderr, "decode_bench: %s\n", frame.error().display().c_str());
            return 1;
        }
        if (!*frame) break;
        ++frames;
        decoder->recycle(std::move((*frame)->pixels));  // as a session hands shown frames back
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("frames=%ld seconds=%.3f fps=%.1f\n", frames, seconds, frames / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "rgba") != 0 && std::strcmp(argv[2], "nv12") != 0)) {
        std::fprintf(stderr, "usage: decode_bench CLIP rgba|nv12\n");
        return 2;
    }
    const auto format = std::strcmp(argv[2], "rgba") == 0 ? strandel::PixelFormat::Rgba : strandel::PixelFormat::Nv12;
    int status = 1;
    std::thread worker([&] { status = decode_all(argv[1], format); });
    worker.join();
    return status;
}
