// Decodes a whole clip through the engine's video decoder into RGBA or NV12 and prints
// "frames=N seconds=S fps=F". Started by bench/run-decode.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "decoder.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "rgba") != 0 && std::strcmp(argv[2], "nv12") != 0)) {
        std::fprintf(stderr, "usage: decode_bench CLIP rgba|nv12\n");
        return 2;
    }
    const auto format = std::strcmp(argv[2], "rgba") == 0 ? strandel::PixelFormat::Rgba : strandel::PixelFormat::Nv12;
    const auto started = std::chrono::steady_clock::now();
    auto decoder = strandel::FfmpegDecoder::open_inner(argv[1], format);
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
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("frames=%ld seconds=%.3f fps=%.1f\n", frames, seconds, frames / seconds);
    return 0;
}
