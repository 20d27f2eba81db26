/*
 * Builds the GLSL source of both shader stages from one shared body, so the uniform block is
 * declared once and cannot differ between them. The preprocessor picks the stage: with
 * STAGE_VERTEX defined, the body yields a single triangle large enough to cover the whole
 * drawable; without it, a fragment main that calls whatever FRAGMENT_ENTRY names. The vertex stage
 * works out the texture point, turn included, and the fragment stage paints black where the
 * unturned point lies outside the region, before it samples or shades anything.
 */
#include "renderer/native_player_shader.h"

namespace kelvoro::renderer {
namespace {

// Bindings: units 0, 3 and 4 hold video_tex, y_tex and uv_tex (one sampler object serves all
// three); the uniform block Params sits at buffer binding 2.
// Drawables store their top row first, so the vertex stage mirrors y: uv (0, 0) and the
// fragment position (0, 0) are both the drawable's top-left corner.
constexpr std::string_view kShaderBody = R"glsl(
layout(std140) uniform Params {
    vec4 region;
    vec4 checker;
    vec4 yuv0;
    vec4 yuv1;
} params;

#ifdef STAGE_VERTEX

out vec2 uv;
out vec2 texture_uv;

// The texture point a point of the video area shows: x and y exchanged, then mirrored, as the
// picture's turn says. An affine map, so the vertex stage computes it once per corner.
vec2 texture_point(vec2 p) {
    vec2 t = params.checker.y > 0.5 ? p.yx : p;
    if (params.checker.z > 0.5) t.x = 1.0 - t.x;
    if (params.checker.w > 0.5) t.y = 1.0 - t.y;
    return t;
}

void vs_main() {
    vec2 pos = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    uv = vec2((pos.x + 1.0) * 0.5, (1.0 - pos.y) * 0.5);
    texture_uv = texture_point((uv - params.region.xy) / params.region.zw);
    gl_Position = vec4(pos.x, -pos.y, 0.0, 1.0);
}

void main() { vs_main(); }

#else

in vec2 uv;
in vec2 texture_uv;
out vec4 frag_color;

uniform sampler2D video_tex;
uniform sampler2D y_tex;
uniform sampler2D uv_tex;

vec2 region_point() {
    return (uv - params.region.xy) / params.region.zw;
}

bool outside_region(vec2 p) {
    return p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0;
}

const vec4 kLetterbox = vec4(0.0, 0.0, 0.0, 1.0);

vec4 fs_video() {
    vec2 p = region_point();
    if (outside_region(p)) return kLetterbox;
    return texture(video_tex, texture_uv);
}

float srgb_decode_channel(float c) {
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

vec4 fs_video_nv12() {
    vec2 p = region_point();
    if (outside_region(p)) return kLetterbox;
    float luma = texture(y_tex, texture_uv).r;
    vec2 chroma = texture(uv_tex, texture_uv).rg;
    float y = (luma - params.yuv0.z) * params.yuv0.w;
    float cb = (chroma.x - 0.5) * params.yuv1.x;
    float cr = (chroma.y - 0.5) * params.yuv1.x;
    float kr = params.yuv0.x;
    float kb = params.yuv0.y;
    float kg = 1.0 - kr - kb;
    float r = y + 2.0 * (1.0 - kr) * cr;
    float b = y + 2.0 * (1.0 - kb) * cb;
    float g = (y - kr * r - kb * b) / kg;
    vec3 rgb = clamp(vec3(r, g, b), 0.0, 1.0);
    if (params.yuv1.y > 0.5) {
        rgb = vec3(srgb_decode_channel(rgb.r), srgb_decode_channel(rgb.g), srgb_decode_channel(rgb.b));
    }
    return vec4(rgb, 1.0);
}

vec4 fs_checker() {
    vec2 p = region_point();
    if (outside_region(p)) return kLetterbox;
    float cell = max(params.checker.x, 1.0);
    vec2 c = floor(gl_FragCoord.xy / cell);
    bool even = mod(c.x + c.y, 2.0) < 0.5;
    return even ? vec4(0.55, 0.55, 0.58, 1.0) : vec4(0.82, 0.82, 0.84, 1.0);
}

void main() { frag_color = FRAGMENT_ENTRY(); }

#endif
)glsl";

// GLSL wants the version directive ahead of everything but comments and white space, so both
// builders put it in front of their define; the line break ends the directive.
constexpr std::string_view kVersion = "#version 330 core\n";

}  // namespace

// The triangle's corners come from gl_VertexID alone, so this stage needs a draw of three vertices
// and no vertex attributes.
std::string vertex_stage_source() {
    return std::string(kVersion) + "#define STAGE_VERTEX 1\n" + std::string(kShaderBody);
}

// The name becomes a macro: with `fs_video`, main reads `frag_color = fs_video()`. It must
// therefore be a function of the body that takes no arguments and returns a vec4; a wrong name
// shows up when the GLSL is compiled, not here.
std::string fragment_stage_source(std::string_view entry_point) {
    return std::string(kVersion) + "#define FRAGMENT_ENTRY " + std::string(entry_point) + "\n" +
           std::string(kShaderBody);
}

}  // namespace kelvoro::renderer
