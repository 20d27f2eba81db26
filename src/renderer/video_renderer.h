// One player's textures, programs and parameter block: uploads decoded frames (RGBA, or the
// two planes of NV12), fits the picture into the drawable with black bars, converts NV12 to
// RGB on the GPU and draws an optional checkerboard behind video with alpha. Owned and used by
// the player thread alone, with the player's GL context current there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/expected.h"
#include "platform/gl/drawable_chain.h"
#include "platform/gl/gl_context.h"
#include "renderer/params.h"
#include "strandel/frame.h"

namespace kelvoro::renderer {

// The largest texture side the renderer makes, whatever the driver allows. A renderer built
// for a larger frame keeps 1 x 1 textures, uploads nothing and never draws video.
inline constexpr std::uint32_t kMaxTextureDimension = 8192;
bool fits_texture_limit(std::uint32_t width, std::uint32_t height);

class VideoRenderer {
public:
    // Builds every GL object for frames of width x height (each at least 1) drawn into
    // drawables of `format`. The video is blended over what lies below only for a source with
    // alpha; an opaque source (and every NV12 one) replaces it, which gives the same pixels for
    // less work. The context is made current on the calling thread.
    static common::Expected<std::unique_ptr<VideoRenderer>, std::string> create(
        std::shared_ptr<gl::GlContext> device, gl::TextureFormat format, bool nv12, std::uint32_t width,
        std::uint32_t height, bool source_has_alpha);
    ~VideoRenderer();
    VideoRenderer(const VideoRenderer&) = delete;
    VideoRenderer& operator=(const VideoRenderer&) = delete;

    // Writes the frame into the textures. A plane or pixel buffer shorter than its rows need,
    // a stride shorter than a row, or a frame of another size or form is not written; the
    // texture keeps its previous picture.
    void upload(gl::GlContext& queue, const strandel::FrameData& frame, std::uint32_t width, std::uint32_t height);

    // How the frames are shown from the next parameter block on: their pixels' aspect and turn.
    void set_shape(const strandel::DisplayShape& shape) { shape_ = shape; }

    // Computes the parameter block for a drawable of `surface` pixels and writes it.
    void write_params(gl::GlContext& queue, PixelSize surface);

    // Draws into the acquired drawable (black clear, the checkerboard when asked, the video
    // when a frame has been uploaded), presents it and flushes without waiting. The draws
    // shade only the pixels of the video area that the last parameter block placed; the clear
    // has made the letterbox around it black, as the shader would.
    void render(gl::GlContext& device, gl::GlContext& queue, const gl::Drawable& drawable, bool draw_checkerboard,
                bool has_frame);

    // Draws every pipeline the video can need once into a hidden 1 x 1 target of the drawables'
    // format, so that the software rasteriser compiles their shader variants now (about 0.1 s)
    // instead of during the first frame's draw. Shows nothing; only the first call draws.
    void prepare(gl::GlContext& device);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool nv12() const { return nv12_; }
    bool surface_is_srgb() const { return surface_is_srgb_; }
    bool full_range() const { return full_range_; }
    strandel::ColorMatrix matrix() const { return matrix_; }
    bool within_texture_limit() const { return within_limit_; }

private:
    struct Pipeline {
        GLuint program = 0;
        bool blend = false;
        // Whether an sRGB drawable encodes what the program writes. The NV12 program's YUV
        // conversion gives sRGB-encoded values already: it writes them as they are, where
        // decoding them for the drawable to encode again would cost two curves per pixel.
        bool drawable_encodes = true;
    };

    VideoRenderer(std::shared_ptr<gl::GlContext> device, bool nv12, std::uint32_t width, std::uint32_t height,
                  bool surface_is_srgb, bool source_has_alpha);
    common::Status<std::string> build(gl::TextureFormat format);
    common::Status<std::string> build_checker();
    void upload_rgba(const strandel::FrameData::Rgba& frame);
    void upload_nv12(const strandel::FrameData::Nv12& frame);
    void bind_resources() const;
    // Draws with the pipeline into the bound framebuffer, `srgb` when it is an sRGB one.
    void draw(const Pipeline& pipeline, bool srgb) const;

    std::shared_ptr<gl::GlContext> device_;
    GLuint frame_texture_ = 0;
    GLuint y_texture_ = 0;
    GLuint uv_texture_ = 0;
    GLuint sampler_ = 0;
    GLuint params_buffer_ = 0;
    GLuint vertex_array_ = 0;  // empty: the triangle comes from the vertex index
    Pipeline video_pipeline_;
    Pipeline checker_pipeline_;
    std::uint32_t width_;
    std::uint32_t height_;
    bool nv12_;
    bool surface_is_srgb_;
    bool source_has_alpha_;
    bool within_limit_;
    bool prepared_ = false;
    bool full_range_ = false;
    strandel::ColorMatrix matrix_ = strandel::ColorMatrix::Bt709;
    strandel::DisplayShape shape_;
    std::array<float, 4> region_{0.0f, 0.0f, 1.0f, 1.0f};  // of the last parameter block written
};

}  // namespace kelvoro::renderer
