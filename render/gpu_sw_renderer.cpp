/*
 * Owns the software rasteriser's global state and provides the setters that change it, the
 * bilinear texel fetch and the backend's operation table. Most setters draw nothing: they store
 * values that texel_fetch, the pixel writers and the raster targets read later, so state has to be
 * set before the primitive it applies to. For filtered primitives, one of the sw_uv_limits
 * functions must run before texel_fetch_bilinear, which clamps to whatever g_uv_lim holds. A
 * change of scale discards the S-times copy and the wide surfaces. The table is positional, so its
 * entries must keep the field order of GpuRenderBackend.
 */
#include "render/gpu_sw_renderer.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "render/gpu_render.h"

uint16_t* g_vram = nullptr;
int g_scale = 1;
uint16_t* g_hr = nullptr;
int g_hr_w = 1024, g_hr_h = 512;
int g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = 1023, g_clip_y2 = 511;
int g_semi_trans_enabled = 0;
int g_semi_trans_mode = 0;
int g_mask_set_bit = 0;
int g_mask_check_bit = 0;
uint8_t g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
uint8_t g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
int g_raw_texture = 0;
int g_texture_filter = 0;
// The initial limits span the whole 256-texel page, so clamping to them changes nothing.
int g_uv_lim[4] = {0, 0, 255, 255};
int g_precise_valid = 0;
int g_precise_x16[3] = {};
int g_precise_y16[3] = {};
int g_perspective_valid = 0;
float g_perspective_q[3] = {};
int g_perspective_triangles = 0;

uint16_t* g_wide_surf[4] = {};
// Unused slots hold -1 because 0 is a valid framebuffer base x.
int g_wide_base[4] = {-1, -1, -1, -1};
uint16_t* g_wide_cur = nullptr;
int g_wide_cur_base = 0;
int g_wide_w = 0;
int g_wide_off = 0;

// ---- Drawing state ---------------------------------------------------------

void sw_renderer_init(uint16_t* vram) {
  // The scale, the S-times copy and the wide surfaces are not touched here. The texture filter is
  // cleared, so it has to be set again after init.
  g_vram = vram;
  g_clip_x1 = 0;
  g_clip_y1 = 0;
  g_clip_x2 = 1023;
  g_clip_y2 = 511;
  g_semi_trans_enabled = 0;
  g_semi_trans_mode = 0;
  g_mask_set_bit = 0;
  g_mask_check_bit = 0;
  g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
  g_mod_r = g_mod_g = g_mod_b = 16;
  g_raw_texture = 0;
  g_texture_filter = 0;
}

void sw_renderer_set_scale(int factor) {
  // Out-of-range factors are limited, not rejected: 0 gives 1 and 7 gives 4.
  const int s = factor <= 0 ? 1 : (factor > 4 ? 4 : factor);
  std::free(g_hr);
  g_hr = nullptr;
  // The wide surfaces are sized by S: all go, the geometry stays.
  sw_wide_free_all();
  // Scale and sizes are set for the case without a copy first; the sizes grow only once the
  // allocation has succeeded.
  g_scale = s;
  g_hr_w = 1024;
  g_hr_h = 512;
  if (factor > 1) {
    // Not filled from VRAM: the copy holds only what is drawn from now on.
    g_hr = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(1024 * s) * static_cast<size_t>(512 * s),
                                              sizeof(uint16_t)));
    if (g_hr) {
      g_hr_w = 1024 * s;
      g_hr_h = 512 * s;
    } else {
      // Without a copy the scale returns to 1, so g_scale agrees with the 1024 x 512 sizes left
      // above.
      g_scale = 1;
    }
  }
}

// Reports the scale in effect, which is 1 after a failed allocation whatever was requested.
int sw_renderer_scale() { return g_scale; }

void sw_set_texture_filter(int on) { g_texture_filter = on != 0; }
int sw_texture_filter() { return g_texture_filter; }

void sw_set_semi_transparency(int enabled, int mode) {
  g_semi_trans_enabled = enabled;
  g_semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int set_mask, int check_mask) {
  g_mask_set_bit = set_mask;
  g_mask_check_bit = check_mask;
}

void sw_set_texture_window(uint32_t word) {
  // Four 5-bit fields from bit 0 up. A word of 0x401 gives x mask 1 and x offset 1, so texel_fetch
  // turns u = 3 into (3 & ~8) | 8 = 11.
  g_tw_mask_x = static_cast<uint8_t>(word & 31);
  g_tw_mask_y = static_cast<uint8_t>((word >> 5) & 31);
  g_tw_off_x = static_cast<uint8_t>((word >> 10) & 31);
  g_tw_off_y = static_cast<uint8_t>((word >> 15) & 31);
}

void sw_set_color_modulation(int r, int g, int b, int raw_texture) {
  // Reduces 8-bit channels to 5 bits: 128 becomes the neutral 16, and 255 becomes 31, which nearly
  // doubles a texel.
  g_mod_r = static_cast<uint8_t>(r >> 3);
  g_mod_g = static_cast<uint8_t>(g >> 3);
  g_mod_b = static_cast<uint8_t>(b >> 3);
  g_raw_texture = raw_texture;
}

void sw_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
  g_precise_valid = valid != 0;
  g_precise_x16[0] = x0;
  g_precise_y16[0] = y0;
  g_precise_x16[1] = x1;
  g_precise_y16[1] = y1;
  g_precise_x16[2] = x2;
  g_precise_y16[2] = y2;
}

void sw_set_perspective_triangle(int enable, float q0, float q1, float q2) {
  g_perspective_q[0] = q0;
  g_perspective_q[1] = q1;
  g_perspective_q[2] = q2;
  // Written so that a NaN weight fails.
  if (enable && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) {
    g_perspective_valid = 1;
    // Counts accepted calls, not drawn triangles; sw_renderer_init does not reset it.
    ++g_perspective_triangles;
  } else {
    g_perspective_valid = 0;
  }
}

static int clamp_to(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

void sw_set_draw_area(int left, int top, int right, int bottom) {
  // Clamping keeps the area inside VRAM but does not order the edges. If left ends up beyond
  // right, sw_pixel_at rejects every pixel.
  g_clip_x1 = clamp_to(left, 1023);
  g_clip_y1 = clamp_to(top, 511);
  g_clip_x2 = clamp_to(right, 1023);
  g_clip_y2 = clamp_to(bottom, 511);
}

void sw_get_draw_area(int* left, int* top, int* right, int* bottom) {
  *left = g_clip_x1;
  *top = g_clip_y1;
  *right = g_clip_x2;
  *bottom = g_clip_y2;
}

// Coordinates arrive with the drawing offset already applied.
void sw_set_draw_offset(int, int) {}

int sw_perspective_triangle_count() { return g_perspective_triangles; }

// ---- Texels ----------------------------------------------------------------

namespace {

int clamp_lim(int c, int lo, int hi) { return c < lo ? lo : (c > hi ? hi : c); }

// floor() for texture coordinates, which lie well inside the int range:
// exact there, and without a library call.
float floor_f(float x) {
  // The cast truncates towards zero, so negative fractions need the correction below: -0.25
  // becomes 0, which is greater than x, and so gives -1.
  const float t = static_cast<float>(static_cast<int>(x));
  return t > x ? t - 1.0f : t;
}

// Turns a coordinate's covered range into limits: within one 256-texel block
// the range itself, else the whole page.
void store_limits(int axis, int lo, int hi) {
  // A range of 300..310 stays in one block and becomes 44..54; 250..260 crosses a boundary and,
  // once wrapped, would have its minimum above its maximum, so it gets 0..255.
  if ((lo >> 8) == (hi >> 8)) {
    g_uv_lim[axis] = lo & 255;
    g_uv_lim[axis + 2] = hi & 255;
  } else {
    g_uv_lim[axis] = 0;
    g_uv_lim[axis + 2] = 255;
  }
}

// A span from c0 to c1: the far end is exclusive in the direction of travel.
void span_limits(int axis, int c0, int c1) {
  // Running 16 to 32 covers 16..31, and running 32 to 16 covers 17..32. Equal ends keep their
  // single texel.
  const int size = c1 - c0;
  int lo = c0 < c1 ? c0 : c1;
  int hi = c0 < c1 ? c1 : c0;
  if (size > 0 && lo < hi)
    --hi;
  else if (lo < hi && size < 0)
    ++lo;
  store_limits(axis, lo, hi);
}

void triangle_limits(int axis, int64_t area, int x0, int y0, int c0, int x1, int y1, int c1, int x2, int y2,
                     int c2) {
  int lo = c0, hi = c0;
  for (int c : {c1, c2}) {
    lo = c < lo ? c : lo;
    hi = c > hi ? c : hi;
  }
  // Numerators of dc/dx and dc/dy; only a coordinate that varies along one
  // screen axis alone is adjusted.
  const int64_t nc = int64_t(c0) * (y1 - y2) + int64_t(c1) * (y2 - y0) + int64_t(c2) * (y0 - y1);
  const int64_t mc = int64_t(c0) * (x2 - x1) + int64_t(c1) * (x0 - x2) + int64_t(c2) * (x1 - x0);
  // When both gradients are non-zero g is 0 and nothing is trimmed. For (0,0), (16,0), (0,16) with
  // u = 0, 16, 0, nc is 256 and mc is 0, so u is limited to 0..15.
  int64_t g = nc == 0 ? mc : (mc == 0 ? nc : 0);
  // The true gradient is the numerator divided by the area. Only its sign matters, so opposite
  // winding just flips it.
  if (area < 0) g = -g;
  if (g > 0 && hi > lo)
    --hi;
  else if (g < 0 && hi > lo)
    ++lo;
  store_limits(axis, lo, hi);
}

}  // namespace

void sw_uv_limits_rect(int u, int v, int w, int h) {
  span_limits(0, u, u + w);
  span_limits(1, v, v + h);
}

void sw_uv_limits_rect_scaled(int u0, int v0, int u1, int v1) {
  span_limits(0, u0, u1);
  span_limits(1, v0, v1);
}

void sw_uv_limits_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                           int v2) {
  // Twice the signed area, widened to 64 bits before multiplying; both axes share it.
  const int64_t area = int64_t(y2 - y0) * (x1 - x0) - int64_t(x2 - x0) * (y1 - y0);
  triangle_limits(0, area, x0, y0, u0, x1, y1, u1, x2, y2, u2);
  triangle_limits(1, area, x0, y0, v0, x1, y1, v1, x2, y2, v2);
}

uint16_t texel_fetch_bilinear(float u, float v, uint16_t texpage, int clut_x, uint16_t clut_y) {
  const float uf = floor_f(u), vf = floor_f(v);
  const int ui = static_cast<int>(uf), vi = static_cast<int>(vf);
  const int fu = static_cast<int>((u - uf) * 256.0f);
  const int fv = static_cast<int>((v - vf) * 256.0f);

  int step_u, wx, step_v, wy;
  // Texel centres lie at 128/256, so the fraction picks the nearer neighbour: fu = 64 takes the
  // left one with weight 64, fu = 192 the right one with weight 64.
  if (fu - 128 < 0) {
    step_u = -1;
    wx = 128 - fu;
  } else {
    step_u = 1;
    wx = fu - 128;
  }
  if (fv - 128 < 0) {
    step_v = -1;
    wy = 128 - fv;
  } else {
    step_v = 1;
    wy = fv - 128;
  }
  if (wx > 128) wx = 128;
  if (wy > 128) wy = 128;

  // Wrapping must precede the clamp, because store_limits keeps its limits as values within the
  // page.
  int u0 = ui & 255, v0 = vi & 255;
  int u1 = (ui + step_u) & 255, v1 = (vi + step_v) & 255;
  // The same test as in texel_fetch: with a window active, neighbours are left to wrap through the
  // window instead.
  if ((g_tw_mask_x | g_tw_mask_y) == 0) {
    u0 = clamp_lim(u0, g_uv_lim[0], g_uv_lim[2]);
    u1 = clamp_lim(u1, g_uv_lim[0], g_uv_lim[2]);
    v0 = clamp_lim(v0, g_uv_lim[1], g_uv_lim[3]);
    v1 = clamp_lim(v1, g_uv_lim[1], g_uv_lim[3]);
  }

  const uint16_t t00 = texel_fetch(u0, v0, texpage, clut_x, clut_y);
  // Besides keeping cut-outs sharp, this guarantees a non-zero total below: the base texel weighs
  // at least 128 * 128 = 16384.
  if (t00 == 0) return 0;
  const uint16_t t[4] = {t00, texel_fetch(u1, v0, texpage, clut_x, clut_y),
                         texel_fetch(u0, v1, texpage, clut_x, clut_y), texel_fetch(u1, v1, texpage, clut_x, clut_y)};
  // The four weights always add up to 256 * 256 = 65536.
  const int w[4] = {(256 - wx) * (256 - wy), wx * (256 - wy), (256 - wx) * wy, wx * wy};

  int total = 0, mask_weight = 0, r = 0, g = 0, b = 0;
  for (int k = 0; k < 4; ++k) {
    // Transparent neighbours get no weight. Written without branches: mask
    // bits of real textures vary too much for prediction.
    const int wk = w[k] & -static_cast<int>(t[k] != 0);
    total += wk;
    mask_weight += wk & -static_cast<int>(t[k] >> 15);
    r += wk * (t[k] & 31);
    g += wk * ((t[k] >> 5) & 31);
    b += wk * ((t[k] >> 10) & 31);
  }
  // All four opaque is the common case: the division is then a shift.
  uint16_t out = total == 65536 ? static_cast<uint16_t>((r >> 16) | (g >> 16) << 5 | (b >> 16) << 10)
                                : static_cast<uint16_t>((r / total) | (g / total) << 5 | (b / total) << 10);
  // Bit 15 is decided by weight, not averaged, and a tie sets it: 32768 out of 65536 is enough.
  if (2 * mask_weight >= total) out |= 0x8000;
  return out;
}

// ---- The table -------------------------------------------------------------

const GpuRenderBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
};
