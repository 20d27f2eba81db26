/*
 * Turns decoded frames into a presented picture through OpenGL, with one program for video and a
 * second for the checkerboard, both fed by the same textures, sampler and parameter buffer. The
 * factory makes the context current, links the programs and allocates the storage; a failure there
 * comes back as text, while the later per-frame calls just return without drawing or writing. For
 * each frame, data goes from upload into the textures, then write_params derives the parameter
 * block and the video area, then render clears, draws inside that area and presents. The order
 * matters: an NV12 upload also records the colour matrix and range that write_params reads, and
 * write_params stores the area that render scissors to.
 */
#include "renderer/video_renderer.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "renderer/native_player_shader.h"

namespace kelvoro::renderer {
namespace {

// Texture units and the uniform block binding are separate number spaces, so only the three units
// must differ from each other. link_program writes these numbers into each program and
// bind_resources binds the objects to the same ones; a change reaches both through these
// constants.
constexpr GLuint kVideoUnit = 0;
constexpr GLuint kParamsBinding = 2;
constexpr GLuint kLumaUnit = 3;
constexpr GLuint kChromaUnit = 4;

// The info log of a shader or a program object.
std::string info_log(GLuint object, void (*get_length)(GLuint, GLenum, GLint*),
                     void (*get_log)(GLuint, GLsizei, GLsizei*, GLchar*)) {
    // The reported length counts the terminating null and is 0 when there is no log. The string
    // then still gets one byte, so the call below has a valid pointer.
    GLint length = 0;
    get_length(object, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    get_log(object, length, nullptr, log.data());
    return log;
}

// On success the caller owns the shader object and must delete it.
common::Expected<GLuint, std::string> compile_stage(GLenum stage, const std::string& source) {
    GLuint shader = glCreateShader(stage);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        // The log belongs to the shader object, so it is copied out before the object is deleted.
        std::string log = info_log(shader, glGetShaderiv, glGetShaderInfoLog);
        glDeleteShader(shader);
        return common::unexpected("compiling the video shader failed: " + log);
    }
    return shader;
}

// Links one program; the shader objects are released once it exists.
common::Expected<GLuint, std::string> link_program(const gl::GlContext& device, std::string_view entry_point) {
    auto vertex = compile_stage(GL_VERTEX_SHADER, vertex_stage_source());
    if (!vertex) return common::unexpected(vertex.error());
    auto fragment = compile_stage(GL_FRAGMENT_SHADER, fragment_stage_source(entry_point));
    if (!fragment) {
        // The vertex shader has already compiled, so this early return has to release it too.
        glDeleteShader(*vertex);
        return common::unexpected(fragment.error());
    }
    device.label_object(GL_SHADER, *vertex, kShaderLabel);
    device.label_object(GL_SHADER, *fragment, kShaderLabel);
    GLuint program = glCreateProgram();
    glAttachShader(program, *vertex);
    glAttachShader(program, *fragment);
    glLinkProgram(program);
    // Deleting an attached shader only marks it: GL frees it together with the program. Both are
    // therefore released here, before the link result is known, and the failure path has just the
    // program to delete.
    glDeleteShader(*vertex);
    glDeleteShader(*fragment);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        std::string log = info_log(program, glGetProgramiv, glGetProgramInfoLog);
        glDeleteProgram(program);
        return common::unexpected("linking the video shader failed: " + log);
    }
    // Bindings as texture units and a uniform buffer binding.
    glUseProgram(program);
    // glUniform1i acts on the program in use, hence the glUseProgram around these calls. A name
    // the linked program does not use yields location -1, which GL ignores, so the same three
    // lines serve every entry point.
    glUniform1i(glGetUniformLocation(program, "video_tex"), static_cast<GLint>(kVideoUnit));
    glUniform1i(glGetUniformLocation(program, "y_tex"), static_cast<GLint>(kLumaUnit));
    glUniform1i(glGetUniformLocation(program, "uv_tex"), static_cast<GLint>(kChromaUnit));
    glUseProgram(0);
    const GLuint block = glGetUniformBlockIndex(program, "Params");
    // A program without an active Params block reports GL_INVALID_INDEX and simply gets no
    // binding.
    if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, kParamsBinding);
    return program;
}

// Allocates storage without filling it: the contents are undefined until write_texture runs. The
// caller owns the returned name.
GLuint make_texture(const gl::GlContext& device, std::string_view label, GLint internal_format, GLenum format,
                    std::uint32_t width, std::uint32_t height) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Base and maximum level 0 declare the single level to be the whole texture, so it is complete
    // without a mipmap chain.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
                 format, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    device.label_object(GL_TEXTURE, texture, label);
    return texture;
}

// Whether `rows` rows of `stride` bytes fit in `length` bytes and each row holds `row_bytes`
// bytes in whole texels of `texel_bytes`: GL reads a full row at each stride step.
bool plane_fits(std::size_t length, std::uint32_t rows, std::uint32_t stride, std::uint64_t row_bytes,
                std::uint32_t texel_bytes) {
    if (stride < row_bytes || stride % texel_bytes != 0) return false;
    // The product is taken in 64 bits, as two 32-bit factors could wrap and pass the test. With
    // 1080 rows and a stride of 2048 the plane must hold 2,211,840 bytes; the last row counts with
    // its padding.
    return std::uint64_t{rows} * stride <= length;
}

// Checks nothing itself: the caller must have proved that `data` holds `height` rows of `stride`
// bytes and that the stride is a multiple of the texel size.
void write_texture(GLuint texture, GLenum format, std::uint32_t texel_bytes, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride, const std::uint8_t* data) {
    glBindTexture(GL_TEXTURE_2D, texture);
    // With the default alignment of 4, GL would round each row step up: a stride of 1922 one-byte
    // texels would be read as 1924 and shear the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The row length counts texels, not bytes: a stride of 2048 with two-byte texels gives 1024.
    // It is context state, so it goes back to 0 below, which means rows as wide as the upload.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / texel_bytes));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), format,
                    GL_UNSIGNED_BYTE, data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Half of v, rounded up, for the chroma plane of an odd-sized frame: 5 gives 5 - 2 = 3. Unlike (v
// + 1) / 2 it cannot wrap at the largest value.
std::uint32_t half_up(std::uint32_t v) { return v - v / 2; }

}  // namespace

// Each side is tested alone: 8192 x 8192 passes, 8193 x 1 does not.
bool fits_texture_limit(std::uint32_t width, std::uint32_t height) {
    return width <= kMaxTextureDimension && height <= kMaxTextureDimension;
}

// Makes no GL calls. The limit is tested on the members already raised to at least 1, which relies
// on width_ and height_ being declared before within_limit_.
VideoRenderer::VideoRenderer(std::shared_ptr<gl::GlContext> device, bool nv12, std::uint32_t width,
                             std::uint32_t height, bool surface_is_srgb, bool source_has_alpha)
    : device_(std::move(device)),
      width_(std::max<std::uint32_t>(width, 1)),
      height_(std::max<std::uint32_t>(height, 1)),
      nv12_(nv12),
      surface_is_srgb_(surface_is_srgb),
      source_has_alpha_(source_has_alpha),
      within_limit_(fits_texture_limit(width_, height_)) {}

common::Expected<std::unique_ptr<VideoRenderer>, std::string> VideoRenderer::create(
    std::shared_ptr<gl::GlContext> device, gl::TextureFormat format, bool nv12, std::uint32_t width,
    std::uint32_t height, bool source_has_alpha) {
    if (!device) return common::unexpected(std::string("no GL device"));
    if (auto current = device->make_current(); !current) return common::unexpected(current.error());
    std::unique_ptr<VideoRenderer> renderer(
        new VideoRenderer(device, nv12, width, height, gl::is_srgb(format), source_has_alpha));
    // If building fails halfway, the unique_ptr destroys the renderer, whose destructor releases
    // whatever was made so far.
    if (auto built = renderer->build(format); !built) return common::unexpected(built.error());
    return renderer;
}

common::Status<std::string> VideoRenderer::build(gl::TextureFormat format) {
    const gl::GlContext& device = *device_;
    auto video_program = link_program(device, nv12_ ? "fs_video_nv12" : "fs_video");
    if (!video_program) return common::unexpected(video_program.error());
    // The fields are program, blend and drawable_encodes. RGBA with alpha gives blend true and
    // encoding true; NV12 gives false for both, even if the source is flagged as having alpha.
    video_pipeline_ = {*video_program, !nv12_ && source_has_alpha_, !nv12_};
    device.label_object(GL_PROGRAM, video_pipeline_.program, "video-pipeline");
    // Only a source with alpha shows the checkerboard; for any other it is built if ever asked.
    if (source_has_alpha_) {
        if (auto built = build_checker(); !built) return built;
    }

    // Textures of the form not in use stay 1 x 1 and are never written; so does every texture
    // of a renderer beyond the size limit.
    const bool rgba_used = !nv12_ && within_limit_;
    // For a 1920 x 1080 NV12 source the luma texture is 1920 x 1080, the chroma texture 960 x 540
    // and the RGBA one 1 x 1.
    const bool nv12_used = nv12_ && within_limit_;
    // An sRGB texture is decoded to linear when sampled, so it is paired with an sRGB drawable
    // that encodes again on writing. The two NV12 planes hold plain numbers and get formats
    // without that curve.
    frame_texture_ = make_texture(device, "video-frame", gl::is_srgb(format) ? GL_SRGB8_ALPHA8 : GL_RGBA8, GL_RGBA,
                                  rgba_used ? width_ : 1, rgba_used ? height_ : 1);
    y_texture_ = make_texture(device, "video-y", GL_R8, GL_RED, nv12_used ? width_ : 1, nv12_used ? height_ : 1);
    uv_texture_ = make_texture(device, "video-uv", GL_RG8, GL_RG, nv12_used ? half_up(width_) : 1,
                               nv12_used ? half_up(height_) : 1);

    // A sampler bound to a unit overrides the texture's own filter and wrap settings, so one
    // object serves all three textures. Clamping keeps the filter from mixing in the opposite edge
    // at the border.
    glGenSamplers(1, &sampler_);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Linear within the one level there is: the result of mipmap-nearest, without the level
    // selection the software rasteriser would compute per pixel.
    glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameterf(sampler_, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(sampler_, GL_TEXTURE_MAX_LOD, 32.0f);

    glGenBuffers(1, &params_buffer_);
    glBindBuffer(GL_UNIFORM_BUFFER, params_buffer_);
    // Reserves room for exactly one Params; write_params later replaces all of it in place.
    glBufferData(GL_UNIFORM_BUFFER, sizeof(Params), nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    device.label_object(GL_BUFFER, params_buffer_, "video-params");

    glGenVertexArrays(1, &vertex_array_);
    device.label_object(GL_VERTEX_ARRAY, vertex_array_, "video-bg");
    return common::Unit{};
}

// Runs from build for a source with alpha, otherwise from render when a checkerboard is first
// asked for. The context must be current. On failure the stored program stays 0, so a later
// request tries again.
common::Status<std::string> VideoRenderer::build_checker() {
    auto checker_program = link_program(*device_, "fs_checker");
    if (!checker_program) return common::unexpected(checker_program.error());
    // Blending is off because the checkerboard covers the cleared area; drawable_encodes keeps its
    // default of true.
    checker_pipeline_ = {*checker_program, false};
    device_->label_object(GL_PROGRAM, checker_pipeline_.program, "checker-pipeline");
    return common::Unit{};
}

VideoRenderer::~VideoRenderer() {
    // Deleted where the context is current (the player thread); otherwise they go with it.
    if (!device_ || !device_->is_current()) return;
    // GL ignores the name 0 in all these delete calls, so a partly built renderer or one without a
    // checkerboard needs no special case.
    const std::array<GLuint, 3> textures = {frame_texture_, y_texture_, uv_texture_};
    glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    glDeleteSamplers(1, &sampler_);
    glDeleteBuffers(1, &params_buffer_);
    glDeleteVertexArrays(1, &vertex_array_);
    glDeleteProgram(video_pipeline_.program);
    glDeleteProgram(checker_pipeline_.program);
}

void VideoRenderer::upload(gl::GlContext& queue, const strandel::FrameData& frame, std::uint32_t width,
                           std::uint32_t height) {
    if (!within_limit_) return;
    // The same raising to at least 1 as in the constructor, so a frame reported as 0 wide matches
    // a renderer created with width 0.
    if (std::max<std::uint32_t>(width, 1) != width_ || std::max<std::uint32_t>(height, 1) != height_) return;
    if (!queue.make_current()) return;
    // The accessor of the other form is not consulted; a null result leaves the textures as they
    // were.
    if (nv12_) {
        if (const auto* planes = frame.nv12()) upload_nv12(*planes);
    } else if (const auto* pixels = frame.rgba()) {
        upload_rgba(*pixels);
    }
}

void VideoRenderer::upload_rgba(const strandel::FrameData::Rgba& frame) {
    std::size_t bytes = 0;
    // Rows are tightly packed, four bytes a pixel: 1920 x 1080 needs 8,294,400 bytes. A product
    // that overflows is refused like a short buffer, and surplus bytes are ignored.
    if (__builtin_mul_overflow(std::size_t{width_}, std::size_t{height_}, &bytes) ||
        __builtin_mul_overflow(bytes, std::size_t{4}, &bytes) || bytes > frame.data.size())
        return;
    write_texture(frame_texture_, GL_RGBA, 4, width_, height_, width_ * 4, frame.data.data());
}

void VideoRenderer::upload_nv12(const strandel::FrameData::Nv12& frame) {
    // Recorded before the planes are checked, and used from the next write_params on.
    full_range_ = frame.full_range;
    matrix_ = frame.matrix;
    // Each plane is checked and written on its own, so one can be updated while the other keeps
    // its earlier contents.
    if (plane_fits(frame.y.size(), height_, frame.y_stride, width_, 1))
        write_texture(y_texture_, GL_RED, 1, width_, height_, frame.y_stride, frame.y.data());
    const std::uint32_t uw = half_up(width_);
    const std::uint32_t uh = half_up(height_);
    // A chroma texel is a pair of bytes: a frame 5 pixels wide has 3 texels, so a row needs 6
    // bytes.
    if (plane_fits(frame.uv.size(), uh, frame.uv_stride, std::uint64_t{uw} * 2, 2))
        write_texture(uv_texture_, GL_RG, 2, uw, uh, frame.uv_stride, frame.uv.data());
}

void VideoRenderer::write_params(gl::GlContext& queue, PixelSize surface) {
    if (!queue.make_current()) return;
    // True only when the surface is sRGB and the video program leaves encoding to it, the same
    // pairing that draw applies to GL_FRAMEBUFFER_SRGB. The two must agree, or the curve would be
    // applied twice or not at all.
    const bool drawable_encodes = surface_is_srgb_ && video_pipeline_.drawable_encodes;
    const Params params = compute_params(surface, {width_, height_}, {matrix_, full_range_, drawable_encodes}, shape_);
    glBindBuffer(GL_UNIFORM_BUFFER, params_buffer_);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(Params), &params);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    // Kept for the scissor box in render. The early return above skips this as well, so the area
    // and the buffer stay in step.
    region_ = params.region;
}

// Has to run before the draws: write_texture leaves 0 bound on the active unit, and that is
// normally the video unit. All three textures are bound whichever form is used, the idle ones
// being 1 x 1.
void VideoRenderer::bind_resources() const {
    glBindVertexArray(vertex_array_);
    const std::array<std::pair<GLuint, GLuint>, 3> units = {
        {{kVideoUnit, frame_texture_}, {kLumaUnit, y_texture_}, {kChromaUnit, uv_texture_}}};
    for (const auto& [unit, texture] : units) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, texture);
        glBindSampler(unit, sampler_);
    }
    glActiveTexture(GL_TEXTURE0);
    glBindBufferBase(GL_UNIFORM_BUFFER, kParamsBinding, params_buffer_);
}

// Sets sRGB encoding and blending explicitly both ways, so a draw does not inherit them from the
// one before. Textures, parameters and vertex array must already be bound.
void VideoRenderer::draw(const Pipeline& pipeline, bool srgb) const {
    if (srgb && pipeline.drawable_encodes) {
        glEnable(GL_FRAMEBUFFER_SRGB);
    } else {
        glDisable(GL_FRAMEBUFFER_SRGB);
    }
    if (pipeline.blend) {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        // Alpha has its own factors so that an opaque target stays opaque: source alpha 0.5 over 1
        // gives 0.5 + 0.5 x 1 = 1, where the colour factors would give 0.75.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        glDisable(GL_BLEND);
    }
    glUseProgram(pipeline.program);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

void VideoRenderer::prepare(gl::GlContext& device) {
    if (prepared_ || !within_limit_ || !device.make_current()) return;
    // Set only after the checks pass, so a call that could not make the context current does not
    // use up the one attempt.
    prepared_ = true;
    GLuint color = 0;
    glGenRenderbuffers(1, &color);
    glBindRenderbuffer(GL_RENDERBUFFER, color);
    glRenderbufferStorage(GL_RENDERBUFFER, surface_is_srgb_ ? GL_SRGB8_ALPHA8 : GL_RGBA8, 1, 1);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
    glViewport(0, 0, 1, 1);
    bind_resources();
    if (source_has_alpha_) draw(checker_pipeline_, surface_is_srgb_);
    draw(video_pipeline_, surface_is_srgb_);
    // Waits until the draws have run, so the cost is paid here and not carried into the first
    // frame.
    glFinish();
    glUseProgram(0);
    glBindVertexArray(0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteRenderbuffers(1, &color);
}

void VideoRenderer::render(gl::GlContext& device, gl::GlContext& queue, const gl::Drawable& drawable,
                           bool draw_checkerboard, bool has_frame) {
    if (!device.make_current()) return;
    {
        // This scope ends both debug groups before the picture is presented.
        gl::DebugGroup encoder(device, "native-player-encoder");
        gl::DebugGroup pass(device, "native-player-pass");
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawable.framebuffer);
        glViewport(0, 0, static_cast<GLsizei>(drawable.width), static_cast<GLsizei>(drawable.height));
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        // glClear obeys the scissor test, so it runs before the test is enabled; otherwise the
        // bars would keep old pixels.
        glClear(GL_COLOR_BUFFER_BIT);
        if (draw_checkerboard && checker_pipeline_.program == 0 && !build_checker())
            draw_checkerboard = false;  // cannot happen once the video program has linked
        bind_resources();
        // The software rasteriser shades every covered pixel: the letterbox is left to the clear.
        const PixelBox box = region_pixels(region_, {drawable.width, drawable.height});
        glEnable(GL_SCISSOR_TEST);
        glScissor(static_cast<GLint>(box.x), static_cast<GLint>(box.y), static_cast<GLsizei>(box.width),
                  static_cast<GLsizei>(box.height));
        if (draw_checkerboard) draw(checker_pipeline_, drawable.srgb);
        // The checkerboard goes first because the video is blended over it. Without a frame the
        // video texture has undefined contents, so nothing is drawn from it.
        if (has_frame && within_limit_) draw(video_pipeline_, drawable.srgb);
        // Left on, the test would confine the next clear to the video area.
        glDisable(GL_SCISSOR_TEST);
        glUseProgram(0);
        glBindVertexArray(0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    }
    // Device and queue are one GL context: presenting reads the picture back, and the flush
    // stands for the device poll that does not wait.
    if (!queue.make_current()) return;
    drawable.present();
    glFlush();
}

}  // namespace kelvoro::renderer
