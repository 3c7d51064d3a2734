/*
 * Holds the GLSL 3.30 sources for a renderer that keeps a 1024x512 VRAM image on the GPU, as
 * string constants plus functions that return specialised variants of them. Flat and textured
 * triangles are drawn through one shared VRAM-to-clip mapping, blits copy texels, kPackFs turns
 * colours back into 16-bit words, and the present and interp programs draw a finished picture.
 * Across the texture, blit, pack and stencil stages, alpha of 0.5 or more stands for bit 15 of a
 * VRAM word. Variants are made by inserting defines after the #version line or by rewriting text,
 * and are built once in function-local statics, so the returned pointers stay valid until static
 * destruction.
 */
#include "render/gpu_gl_shaders.h"

#include <array>
#include <string>

namespace gl_shaders {

// Needs no vertex buffer: drawing three vertices gives p = (0,0), (2,0), (0,2), so clip corners
// (-1,-1), (3,-1), (-1,3), one triangle that covers the viewport without a diagonal seam. Inside
// the viewport p runs from 0 to 1, so v_uv stays within u_uv_rect there, and the values
// extrapolated at p = 2 fall outside the view. Swapping y and w in u_uv_rect flips the picture
// vertically.
const char* const kFullscreenUvVs = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  // Top edge of the viewport samples row u_uv_rect.y, bottom edge .w.
  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The same three-vertex triangle without a varying, for fragment stages that find their source
// texel from gl_FragCoord, as kPackFs and kStencilFs do. It can't feed a stage that reads v_uv.
const char* const kFullscreenVs = R"(#version 330
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Shared by the present and interp programs: darkening between beam lines
// that fades in as the output grows from 1x to 2x of the source height.
// The picture's edges lie on texel edges, so at an even scale the output
// rows sit in pairs symmetric about each line's centre, where an unshifted
// beam would dim both alike and draw no line at all; the quarter-line shift
// darkens one half of every line instead.
#define KV_SCANLINE_GLSL                                                  \
  "uniform int u_scanline;\n"                                             \
  "uniform float u_scanline_strength;\n"                                  \
  "uniform float u_scanline_lines;\n"                                     \
  "uniform float u_scanline_scale;\n"                                     \
  "vec3 scanline(vec3 rgb, float vy) {\n"                                 \
  "#ifdef KV_PRESENT_NO_SCANLINE\n"                                       \
  "  return rgb;\n"                                                       \
  "#endif\n"                                                              \
  "  if (u_scanline == 0) return rgb;\n"                                  \
  "  float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"             \
  "  if (gate <= 0.0) return rgb;\n"                                      \
  "  float p = fract(vy * u_scanline_lines - 0.25);\n"                    \
  "  float beam = sin(3.14159265 * p);\n"                                 \
  "  return rgb * (1.0 - u_scanline_strength * gate * (1.0 - beam));\n"   \
  "}\n"

// A software driver shades every branch of a uniform-selected filter for
// each pixel (nine extra taps for Catmull-Rom), so the plain sampling the
// picture paths use is also compiled on its own (KV_PRESENT_PLAIN), with
// and without the scanline darkening (KV_PRESENT_NO_SCANLINE).
const char* const kPresentFs = "#version 330\n" KV_SCANLINE_GLSL R"(
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
// Samples stay between the outer texel centres of the drawn rectangle, so
// linear filtering at its edges never reads the texels around it.
uniform vec4 u_uv_clamp;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
uniform int u_sharp;
in vec2 v_uv;
out vec4 frag;

// Catmull-Rom bicubic from nine bilinear taps (the texture filters linearly).
vec4 catmull_rom(vec2 uv) {
  vec2 sp = uv * u_tex_size;
  vec2 t1 = floor(sp - 0.5) + 0.5;
  vec2 f = sp - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 t0 = (t1 - 1.0) / u_tex_size;
  vec2 t3 = (t1 + 2.0) / u_tex_size;
  vec2 t12 = (t1 + w2 / w12) / u_tex_size;
  vec4 r = vec4(0.0);
  r += texture(u_tex, vec2(t0.x, t0.y)) * w0.x * w0.y;
  r += texture(u_tex, vec2(t12.x, t0.y)) * w12.x * w0.y;
  r += texture(u_tex, vec2(t3.x, t0.y)) * w3.x * w0.y;
  r += texture(u_tex, vec2(t0.x, t12.y)) * w0.x * w12.y;
  r += texture(u_tex, vec2(t12.x, t12.y)) * w12.x * w12.y;
  r += texture(u_tex, vec2(t3.x, t12.y)) * w3.x * w12.y;
  r += texture(u_tex, vec2(t0.x, t3.y)) * w0.x * w3.y;
  r += texture(u_tex, vec2(t12.x, t3.y)) * w12.x * w3.y;
  r += texture(u_tex, vec2(t3.x, t3.y)) * w3.x * w3.y;
  return r;
}

// Sharp bilinear: nearest inside a texel, a blend only in a band of one
// output pixel at its edges.
vec4 sharp_bilinear(vec2 uv) {
  vec2 scale = max(u_sharp_scale, vec2(1.0));
  vec2 texel = uv * u_tex_size;
  vec2 tf = floor(texel);
  vec2 cd = texel - tf - 0.5;
  vec2 band = 0.5 - 0.5 / scale;
  vec2 f = (cd - clamp(cd, -band, band)) * scale + 0.5;
  vec2 s = (tf + f) / u_tex_size;
  s = clamp(s, min(u_uv_rect.xy, u_uv_rect.zw), max(u_uv_rect.xy, u_uv_rect.zw));
  return texture(u_tex, s);
}

void main() {
  vec4 c;
  vec2 uv = clamp(v_uv, u_uv_clamp.xy, u_uv_clamp.zw);
#ifdef KV_PRESENT_PLAIN
  c = texture(u_tex, uv);
#else
  if (u_sharp == 2) c = catmull_rom(v_uv);
  else if (u_sharp == 1) c = sharp_bilinear(v_uv);
  else c = texture(u_tex, uv);
#endif
  frag = vec4(scanline(c.rgb, v_uv.y), c.a);
}
)";

// Both strings are built on the first call, whichever one is asked for, and are not modified
// afterwards, so callers may keep the pointer but must not free it. Passing true only keeps the
// darkening code in the program: u_scanline, u_scanline_strength and u_scanline_scale still decide
// whether anything is darkened.
const char* present_plain_fs(bool scanlines) {
  const auto variant = [](const char* defines) {
    std::string s = kPresentFs;
    // GLSL wants #version ahead of everything but comments and white space, so the defines go in
    // right after the first newline. That is also ahead of the scanline function, whose #ifdef
    // must already see them. The source therefore has to keep #version alone on its first line.
    s.insert(s.find('\n') + 1, defines);
    return s;
  };
  // KV_PRESENT_PLAIN leaves a single tap at the position clamped to u_uv_clamp, whereas
  // catmull_rom and sharp_bilinear start from the unclamped v_uv. Uniforms used only by those two
  // filters may be optimised out, and glGetUniformLocation then gives -1 for them.
  static const std::string with = variant("#define KV_PRESENT_PLAIN 1\n");
  // With KV_PRESENT_NO_SCANLINE, scanline() returns its input on its first statement, so the
  // uniforms read after it no longer matter.
  static const std::string without = variant("#define KV_PRESENT_PLAIN 1\n#define KV_PRESENT_NO_SCANLINE 1\n");
  return scanlines ? with.c_str() : without.c_str();
}

const char* const kInterpFs = "#version 330\n" KV_SCANLINE_GLSL R"(
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform int u_blend_mode;
uniform vec4 u_uv_rect;
in vec2 v_uv;
out vec4 frag;
void main() {
  vec4 prev = texture(u_prev, v_uv);
  vec4 curr = texture(u_curr, v_uv);
  float alpha = u_alpha;
#if defined(KV_INTERP_ADAPTIVE)
  if (true) {
#elif defined(KV_INTERP_LINEAR)
  if (false) {
#else
  if (u_blend_mode == 1) {
#endif
    // Pixels that change a lot snap at alpha 0.5 instead of cross-fading.
    vec3 d = abs(prev.rgb - curr.rgb);
    float change = max(d.r, max(d.g, d.b));
    float safe = 1.0 - smoothstep(0.08, 0.20, change);
    alpha = mix(step(0.5, u_alpha), u_alpha, safe);
  }
  vec4 c = mix(prev, curr, alpha);
  frag = vec4(scanline(c.rgb, v_uv.y), c.a);
}
)";

// The blend is drawn for every window pixel several times per guest frame;
// a software driver shades both sides of a uniform-selected branch, so each
// blend mode is also compiled on its own (KV_INTERP_LINEAR,
// KV_INTERP_ADAPTIVE), with and without the scanline darkening.
const char* interp_fixed_fs(bool adaptive, bool scanlines) {
  // Each #if branch in kInterpFs opens one brace that a shared line closes, so any new mode must
  // do the same. KV_INTERP_ADAPTIVE is tested first and would win if both modes were defined; with
  // neither, u_blend_mode decides.
  const auto variant = [](const char* defines) {
    std::string s = kInterpFs;
    s.insert(s.find('\n') + 1, defines);
    return s;
  };
  // The row is the blend mode and the column the scanline choice, with column 0 being the one that
  // defines KV_PRESENT_NO_SCANLINE. Reordering the entries means changing the index in the return
  // statement as well.
  static const std::string fs[2][2] = {
      {variant("#define KV_INTERP_LINEAR 1\n#define KV_PRESENT_NO_SCANLINE 1\n"),
       variant("#define KV_INTERP_LINEAR 1\n")},
      {variant("#define KV_INTERP_ADAPTIVE 1\n#define KV_PRESENT_NO_SCANLINE 1\n"),
       variant("#define KV_INTERP_ADAPTIVE 1\n")}};
  return fs[adaptive ? 1 : 0][scanlines ? 1 : 0].c_str();
}

// Native-wide x mapping shared by the geo and tex programs: a negative
// u_xscale stretches only outside a central band of half-width u_xhalf / s.
#define KV_WIDE_X_GLSL                                                    \
  "uniform float u_shift;\n"                                              \
  "uniform float u_xoff;\n"                                               \
  "uniform float u_xhalf;\n"                                              \
  "uniform float u_xscale;\n"                                             \
  "uniform float u_xcenter;\n"                                            \
  "float wide_x(float xb) {\n"                                            \
  "  if (u_xscale < 0.0) {\n"                                             \
  "    float s = -u_xscale;\n"                                            \
  "    float h = u_xhalf / s;\n"                                          \
  "    float l = u_xcenter - h;\n"                                        \
  "    float r = u_xcenter + h;\n"                                        \
  "    if (xb < l) xb = l + (xb - l) * s;\n"                              \
  "    else if (xb > r) xb = r + (xb - r) * s;\n"                         \
  "  } else {\n"                                                          \
  "    xb = (xb - u_xcenter) * u_xscale + u_xcenter;\n"                   \
  "  }\n"                                                                 \
  "  return xb;\n"                                                        \
  "}\n"                                                                   \
  "vec2 vram_ndc(vec2 pos) {\n"                                           \
  "  return vec2((wide_x(pos.x) + u_shift + u_xoff) / u_xhalf - 1.0,\n"   \
  "              (pos.y + u_shift) / 256.0 - 1.0);\n"                     \
  "}\n"

// wide_x leaves the central band alone and stretches from its edges, so the mapping stays
// continuous. With u_xhalf 200, u_xcenter 200 and u_xscale -1.25 the band is 40 to 360, x = 0 goes
// to 40 - 40 * 1.25 = -10 and x = 400 goes to 410. A positive scale stretches about the centre
// instead, so "no stretch" is 1; a scale of 0 would collapse every x onto u_xcenter. u_shift and
// u_xoff are added afterwards and are not scaled.
const char* const kGeoVs = "#version 330\n" KV_WIDE_X_GLSL R"(
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
noperspective out vec4 v_col;
void main() {
  v_col = a_col;
  gl_Position = vec4(vram_ndc(a_pos), 0.0, 1.0);
}
)";

// Alpha passes through along with the colour, so when such a target is read by kPackFs, bit 15 of
// the pixel comes from the alpha in a_col.
const char* const kGeoFs = R"(#version 330
noperspective in vec4 v_col;
out vec4 frag;
void main() { frag = v_col; }
)";

// The textured vertex stage, written for the geometry stage of shaded
// batches (outputs t_*); tex_vs(false) feeds the fragments directly (v_*,
// the modulation flat: such a batch's triangles have one colour each).
const char* const kTexVsTemplate = "#version 330\n" KV_WIDE_X_GLSL R"(
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_tpage;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_limits;  // u min, v min, u max, v max (inclusive)
layout(location = 8) in float a_semi;
layout(location = 9) in float a_q;
uniform float u_tscale;  // target pixels per VRAM pixel
noperspective out vec2 t_uv;
@MOD@ out vec3 t_mod;
smooth out vec2 t_uv_persp;
noperspective out vec2 t_tpos;
flat out int t_persp;
flat out ivec2 t_tpage;
flat out ivec2 t_clut;
flat out int t_depth;
flat out int t_raw;
flat out ivec4 t_limits;
flat out int t_semi;
void main() {
  t_uv = a_uv;
  // The modulation's 5-bit channels (a colour's top five bits, 16 neutral).
  t_mod = vec3(uvec3(a_col.rgb * 255.0 + 0.5) >> 3u);
  t_uv_persp = a_uv;
  t_persp = a_q > 0.0 ? 1 : 0;
  t_tpage = ivec2(a_tpage + 0.5);
  t_clut = ivec2(a_clut + 0.5);
  t_depth = int(a_depth + 0.5);
  t_raw = int(a_raw + 0.5);
  t_limits = ivec4(floor(a_limits + 0.5));
  t_semi = int(a_semi + 0.5);
  // The corner in the target's pixels, as the software rasteriser places it.
  t_tpos = vec2(wide_x(a_pos.x) + u_xoff, a_pos.y) * u_tscale;
  // w only bends the perspective varying; the screen position is unchanged.
  float w = a_q > 0.0 ? 1.0 / a_q : 1.0;
  gl_Position = vec4(vram_ndc(a_pos) * w, 0.0, w);
}
)";

// Hands every fragment of a triangle its three corners (in target pixels,
// rounded half away from zero) sorted top to bottom as the software
// rasteriser sorts them, with their 5-bit colours, so that shading is
// interpolated along the triangle's rows exactly as that rasteriser walks
// them.
const char* const kTexGs = R"(#version 330
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
noperspective in vec2 t_uv[];
noperspective in vec3 t_mod[];
smooth in vec2 t_uv_persp[];
noperspective in vec2 t_tpos[];
flat in int t_persp[];
flat in ivec2 t_tpage[];
flat in ivec2 t_clut[];
flat in int t_depth[];
flat in int t_raw[];
flat in ivec4 t_limits[];
flat in int t_semi[];
noperspective out vec2 v_uv;
smooth out vec2 v_uv_persp;
flat out int v_persp;
flat out ivec2 v_tpage;
flat out ivec2 v_clut;
flat out int v_depth;
flat out int v_raw;
flat out ivec4 v_limits;
flat out int v_semi;
flat out ivec2 v_p[3];
flat out vec3 v_c[3];
flat out int v_shaded;
void main() {
  ivec2 p[3];
  vec3 c[3];
  for (int i = 0; i < 3; ++i) {
    p[i] = ivec2(sign(t_tpos[i]) * floor(abs(t_tpos[i]) + 0.5));
    c[i] = t_mod[i];
  }
  if (p[1].y < p[0].y) { ivec2 s = p[0]; p[0] = p[1]; p[1] = s; vec3 k = c[0]; c[0] = c[1]; c[1] = k; }
  if (p[2].y < p[1].y) { ivec2 s = p[1]; p[1] = p[2]; p[2] = s; vec3 k = c[1]; c[1] = c[2]; c[2] = k; }
  if (p[1].y < p[0].y) { ivec2 s = p[0]; p[0] = p[1]; p[1] = s; vec3 k = c[0]; c[0] = c[1]; c[1] = k; }
  int shaded = c[0] != c[1] || c[0] != c[2] ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    gl_Position = gl_in[i].gl_Position;
    v_uv = t_uv[i];
    v_uv_persp = t_uv_persp[i];
    v_persp = t_persp[i];
    v_tpage = t_tpage[i];
    v_clut = t_clut[i];
    v_depth = t_depth[i];
    v_raw = t_raw[i];
    v_limits = t_limits[i];
    v_semi = t_semi[i];
    for (int k = 0; k < 3; ++k) {
      v_p[k] = p[k];
      v_c[k] = c[k];
    }
    v_shaded = shaded;
    EmitVertex();
  }
  EndPrimitive();
}
)";

// Compiled four times, with and without the bilinear filter and the shaded
// modulation (tex_fs), so that unfiltered drawing does not pay for the
// filter's four taps nor one-colour triangles for the shading walk (a
// software driver runs every branch for every fragment).
const char* const kTexFs = R"(#version 330
uniform usampler2D u_vram;
uniform int u_semipass;  // 0 every texel, 1 only mask bit 0, 2 only mask bit 1
uniform int u_semimode;  // 4: single-pass dual-source blending
uniform ivec4 u_twin;    // mask x, mask y, offset x, offset y
uniform int u_maskset;
uniform float u_filter_off;  // bilinear sample offset in texels
uniform float u_uv_nudge;    // where coordinates are read, in pixels past the centre
noperspective in vec2 v_uv;
smooth in vec2 v_uv_persp;
flat in int v_persp;
flat in ivec2 v_tpage;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_limits;
flat in int v_semi;
#ifdef KV_TEX_SHADED
flat in ivec2 v_p[3];
flat in vec3 v_c[3];
flat in int v_shaded;
#else
flat in vec3 v_mod;
#endif
out vec4 frag;
out vec4 blend_factor;

uint vram(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }

uint fetch(int u, int v) {
  u &= 255;
  v &= 255;
  if ((u_twin.x | u_twin.y) != 0) {
    u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);
    v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);
  } else {
    u = clamp(u, v_limits.x, v_limits.z);
    v = clamp(v, v_limits.y, v_limits.w);
  }
  // One shape for the three depths (a software driver runs every branch):
  // 4-bit texels are u >> 2 with shift (u & 3) * 4, 8-bit ones u >> 1 with
  // shift (u & 1) * 8, both looked up in the CLUT; 15-bit ones are the word.
  int sh = v_depth == 0 ? 2 : (v_depth == 1 ? 1 : 0);
  int bits = 16 >> sh;
  uint px = vram(v_tpage.x + (u >> sh), v_tpage.y + v);
  uint index = (px >> uint((u & ((1 << sh) - 1)) * bits)) & ((1u << uint(bits)) - 1u);
  uint clut = vram(v_clut.x + int(index), v_clut.y);
  return sh != 0 ? clut : px;
}

#ifdef KV_TEX_SHADED
// Column of an edge from a to b (b.y > a.y) on row y: a.x plus the exact
// quotient rounded up, where the software edge walk puts it. The quotient
// of two integers below 2^24 never rounds onto an integer it is not, so
// the float division rounds up exactly.
int edge_x(ivec2 a, ivec2 b, int y) {
  return a.x + int(ceil(float((b.x - a.x) * (y - a.y)) / float(b.y - a.y)));
}

// The 5-bit modulation of target pixel q as the software rasteriser takes
// it: the corners' values (top, middle, bottom) interpolated down the edges
// to row q.y, then along the row between the edges' columns, truncated and
// limited to 0..31.
uvec3 shade_at(ivec2 q) {
  ivec2 t = v_p[0], m = v_p[1], b = v_p[2];
  vec3 ct = v_c[0], cm = v_c[1], cb = v_c[2];
  int y = q.y;
  int x_long = edge_x(t, b, y);
  vec3 a_long = ct + (cb - ct) * (float(y - t.y) / float(max(b.y - t.y, 1)));
  int x_short;
  vec3 a_short;
  if (y < m.y) {
    x_short = edge_x(t, m, y);
    a_short = ct + (cm - ct) * (float(y - t.y) / float(m.y - t.y));
  } else {
    x_short = b.y > m.y ? edge_x(m, b, y) : m.x;
    a_short = cm + (cb - cm) * (float(y - m.y) / float(max(b.y - m.y, 1)));
  }
  bool long_left = x_long < x_short;
  int xl = long_left ? x_long : x_short, xr = long_left ? x_short : x_long;
  vec3 al = long_left ? a_long : a_short, ar = long_left ? a_short : a_long;
  vec3 a = al + (ar - al) * (float(q.x - xl) / float(max(xr - xl, 1)));
  return uvec3(clamp(ivec3(a), ivec3(0), ivec3(31)));
}
#endif

uvec3 chan5(uint c) { return uvec3(c & 31u, (c >> 5) & 31u, (c >> 10) & 31u); }
vec3 col5(uint c) { return vec3(chan5(c)); }

void main() {
  vec2 uv = v_persp != 0 ? v_uv_persp : v_uv;
  uv += (dFdx(uv) + dFdy(uv)) * u_uv_nudge;
  uvec3 c5;  // the texel's 5-bit channels
  int stp;
#ifndef KV_TEX_BILINEAR
  uint raw = fetch(int(floor(uv.x)), int(floor(uv.y)));
  if (raw == 0u) discard;
  c5 = chan5(raw);
  stp = int((raw >> 15) & 1u);
#else
  {
    // Bilinear that keeps cut-outs: transparent neighbours get no weight.
    uv += u_filter_off;
    int iu = int(floor(uv.x));
    int iv = int(floor(uv.y));
    float fx = uv.x - float(iu) - 0.5;
    float fy = uv.y - float(iv) - 0.5;
    int sx = fx < 0.0 ? -1 : 1;
    int sy = fy < 0.0 ? -1 : 1;
    fx = abs(fx);
    fy = abs(fy);
    uint c00 = fetch(iu, iv);
    if (c00 == 0u) discard;
    uint c10 = fetch(iu + sx, iv);
    uint c01 = fetch(iu, iv + sy);
    uint c11 = fetch(iu + sx, iv + sy);
    float w00 = (1.0 - fx) * (1.0 - fy);
    float w10 = c10 != 0u ? fx * (1.0 - fy) : 0.0;
    float w01 = c01 != 0u ? (1.0 - fx) * fy : 0.0;
    float w11 = c11 != 0u ? fx * fy : 0.0;
    float sum = w00 + w10 + w01 + w11;
    vec3 mean = (col5(c00) * w00 + col5(c10) * w10 + col5(c01) * w01 + col5(c11) * w11) / sum;
    c5 = min(uvec3(mean + 1.0 / 1024.0), uvec3(31u));
    float m = (float(c00 >> 15) * w00 + float(c10 >> 15) * w10 + float(c01 >> 15) * w01 +
               float(c11 >> 15) * w11) / sum;
    stp = m >= 0.5 ? 1 : 0;
  }
#endif
  if (u_semipass == 1 && stp == 1) discard;
  if (u_semipass == 2 && stp == 0) discard;
  // Modulation in 5-bit integers: (c * m) >> 4, limited to 31, with m the
  // corners' 5-bit channels, interpolated when they differ.
  if (v_raw == 0) {
#ifdef KV_TEX_SHADED
    uvec3 m = v_shaded != 0 ? shade_at(ivec2(gl_FragCoord.xy)) : uvec3(v_c[0]);
#else
    uvec3 m = uvec3(v_mod);
#endif
    c5 = min((c5 * m) >> 4u, uvec3(31u));
  }
  // A channel c is kept in the image as c << 3, as uploads and flat colours
  // are, so blending and packing see the same value wherever it came from.
  vec3 rgb = vec3(c5 << 3u) / 255.0;
  float dst = 0.0;
  if (u_semimode == 4 && v_semi != 0 && stp != 0) {
    dst = v_semi == 1 ? 0.5 : 1.0;
    if (v_semi == 1) rgb *= 0.5;
    else if (v_semi == 4) rgb *= 0.25;
  }
  frag = vec4(rgb, (stp == 1 || u_maskset == 1) ? 1.0 : 0.0);
  blend_factor = vec4(0.0, 0.0, 0.0, dst);
}
)";

// The shaded form must be linked with kTexGs, which reads the t_* outputs and emits the v_* inputs
// of tex_fs(..., true). The unshaded form goes straight to tex_fs(..., false) with no geometry
// stage. In both, a_q above 0 selects perspective texturing: the position is multiplied by w = 1 /
// a_q and divided by it again, so only the smooth varying changes. t_tpos leaves out u_shift, so
// the shading walk works from unshifted corners.
const char* tex_vs(bool shaded) {
  static const std::string vs[2] = {[] {
                                      std::string v = kTexVsTemplate;
                                      // This renames every "t_" in the template, not just whole
                                      // varying names. Today it occurs only at the start of
                                      // varyings, but a new name such as u_shift_x would become
                                      // u_shifv_x in this variant alone, and its uniform lookup
                                      // would fail. The loop ends because each pass removes one
                                      // match and creates no new one.
                                      for (size_t at; (at = v.find("t_")) != std::string::npos;) v[at] = 'v';
                                      // The qualifier has to match the fragment stage's "flat in
                                      // vec3 v_mod". The marker must stay in the template, since
                                      // replace() throws std::out_of_range when find() returns
                                      // npos.
                                      return v.replace(v.find("@MOD@"), 5, "flat");
                                    }(),
                                    [] {
                                      std::string v = kTexVsTemplate;
                                      // Here the qualifier matches "noperspective in vec3 t_mod[]"
                                      // in kTexGs. That stage sorts copies of the corners with
                                      // their colours but emits the vertices in their original
                                      // order, so winding and texture coordinates are kept. All
                                      // three vertices carry the same v_p and v_c, which makes the
                                      // flat values independent of the provoking vertex.
                                      return v.replace(v.find("@MOD@"), 5, "noperspective");
                                    }()};
  return vs[shaded ? 1 : 0].c_str();
}

// Modulation is (c * m) >> 4 on 5-bit values: texel 20 stays 20 with m = 16, becomes 30 with m =
// 24, and larger products stop at 31. For u_semimode 4 the colour is already weighted in the
// shader (half for v_semi 1, a quarter for 4), and blend_factor.a carries only the destination's
// weight. The outputs have no layout qualifiers, so dual-source blending needs their colour
// indices bound before linking.
const char* tex_fs(bool bilinear, bool shaded) {
  static const std::array<std::string, 4> fs = [] {
    std::array<std::string, 4> v;
    for (int i = 0; i < 4; ++i) {
      // The filter discards when the nearest texel is 0, so neighbours never widen a cut-out. At
      // uv.x = 10.3 texel 10 weighs 0.8 and texel 9 weighs 0.2; if texel 9 is 0, dividing by the
      // smaller sum restores full brightness. Offsets never exceed 0.5, so the nearest weight is
      // at least 0.25 and the sum can't be zero. The added 1/1024 keeps a mean of 31 that lands
      // just below it from truncating to 30.
      std::string defines = (i & 1 ? "#define KV_TEX_BILINEAR 1\n" : "");
      // This define also changes the inputs: v_mod gives way to v_p, v_c and v_shaded, which
      // kTexGs supplies. Take corners (0,0), (20,10), (0,20) with values 0, 25, 0: on row 5 the
      // long edge is at x = 0 with value 0 and the short one at x = 10 with 12.5, so pixel 5 gets
      // 6.25, truncated to 6. The max(..., 1) divisors cover edges without height and rows without
      // width.
      if (i & 2) defines += "#define KV_TEX_SHADED 1\n";
      // In fetch(), a texture window replaces the masked bits of the coordinate: mask 3 and offset
      // 1 turn u = 50 into 34 + 8 = 42. Only without a window are v_limits applied. For 4-bit
      // texels u = 13 reads the word 3 to the right of the page origin and takes bits 4 to 7 as
      // the CLUT index. Only a whole word of 0 is transparent, so 0x8000 is drawn as black with
      // its mask bit set.
      v[size_t(i)] = kTexFs;
      // For i = 0 the inserted text is empty and the source stays as written, the unfiltered
      // one-colour program.
      v[size_t(i)].insert(v[size_t(i)].find('\n') + 1, defines);
    }
    return v;
  }();
  // Bit 0 is the filter and bit 1 the shading, the same encoding the loop above uses to pick the
  // defines; the two must change together.
  return fs[(bilinear ? 1 : 0) | (shaded ? 2 : 0)].c_str();
}

// Maps x 0..1024 and y 0..512 to the whole clip range, so (512, 256) lands in the centre when
// u_shift is 0. Positions stay in native pixels whatever the target's scale, because the viewport
// does the scaling. It equals vram_ndc with u_xhalf 512, u_xscale 1 and u_xoff 0.
const char* const kBlitVs = R"(#version 330
layout(location = 0) in vec2 a_pos;  // native VRAM pixels
uniform float u_shift;
void main() {
  gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// The source texel comes from the target pixel by integer division: with u_src_div 4 and offset 0,
// target pixels 8 to 11 all read texel 2. u_src_div must be at least 1, and the offset must keep
// the result inside the source, as texelFetch does no wrapping or clamping here. Passes 1 and 2
// split the texels by mask bit, so drawing both covers each one exactly once. Output alpha is
// forced to 0 or 1, and u_maskset sets it for every texel kept.
const char* const kBlitFs = R"(#version 330
uniform sampler2D u_src;
uniform int u_stp_pass;  // 0 every texel, 1 only alpha < 0.5, 2 only alpha >= 0.5
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
  vec4 t = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_src_div + u_src_off, 0);
  bool stp = t.a >= 0.5;
  if (u_stp_pass == 1 && stp) discard;
  if (u_stp_pass == 2 && !stp) discard;
  frag = vec4(t.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
)";

// Reverses the c << 3 storage used by kTexFs: a channel of 25 is kept as 200 / 255 and comes back
// as 200 >> 3 = 25. Adding 0.5 before the conversion stops a float just under 200 from truncating
// to 199, which would pack as 24. With u_scale 4, output pixel (10, 3) reads texel (40, 12). The
// result is a uint, so the colour attachment needs an unsigned integer format.
const char* const kPackFs = R"(#version 330
uniform sampler2D u_hr;
uniform int u_scale;
out uint o_pix;
void main() {
  // The first texel of the pixel's block, no averaging.
  vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
  uint r = uint(c.r * 255.0 + 0.5) >> 3;
  uint g = uint(c.g * 255.0 + 0.5) >> 3;
  uint b = uint(c.b * 255.0 + 0.5) >> 3;
  o_pix = r | (g << 5) | (b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Marks pixels through discard alone: where the source's mask bit is clear the fragment is dropped
// and the stencil isn't updated, elsewhere the caller's stencil operation runs. Surviving
// fragments also output zero, which would overwrite a bound colour attachment unless colour writes
// are masked off. Source and target pixels match one to one, so both need the same scale and
// origin.
const char* const kStencilFs = R"(#version 330
uniform sampler2D u_src;
out vec4 frag;
void main() {
  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy), 0);
  if (c.a < 0.5) discard;
  frag = vec4(0.0);
}
)";

}  // namespace gl_shaders
