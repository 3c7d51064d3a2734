// The software rasteriser: drawing state, the internal-resolution copy of
// VRAM, texel fetch and the per-pixel write.
//
// Pixels are 16-bit: red bits 0-4, green 5-9, blue 10-14, bit 15 the mask
// bit; a texel of 0x0000 is transparent. With an internal resolution factor
// S of 2..4 every primitive is also drawn into an S-times larger copy of VRAM
// (g_hr), read only for high-resolution display. VRAM stays the authority:
// reads and every texel fetch use it, so textures are sampled at native
// resolution.
//
// The state is plain globals so that per-pixel code reads it without
// indirection. Everything here runs on the main thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/gpu_vram_dirty.h"

// ---- State ---------------------------------------------------------------

extern uint16_t* g_vram;          // the GPU core's 1024 x 512 VRAM, pitch 1024
extern int g_scale;               // internal resolution factor S, 1..4
extern uint16_t* g_hr;            // the S-times copy, or null
extern int g_hr_w, g_hr_h;        // 1024 * S x 512 * S (1024 x 512 without copy)
extern int g_clip_x1, g_clip_y1;  // drawing area, inclusive
extern int g_clip_x2, g_clip_y2;
extern int g_semi_trans_enabled;
extern int g_semi_trans_mode;     // 0..3
extern int g_mask_set_bit;        // force bit 15 on written pixels
extern int g_mask_check_bit;      // leave pixels with bit 15 set untouched
extern uint8_t g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y;  // units of 8 texels
extern uint8_t g_mod_r, g_mod_g, g_mod_b;  // 5-bit modulation, 16 neutral
extern int g_raw_texture;
extern int g_texture_filter;
extern int g_uv_lim[4];           // u min, v min, u max, v max for bilinear fetch
extern int g_precise_valid;       // sub-pixel vertices of the next triangle
extern int g_precise_x16[3], g_precise_y16[3];
extern int g_perspective_valid;   // perspective weights of the next triangle
extern float g_perspective_q[3];
extern int g_perspective_triangles;
// Non-zero: every span is drawn one pixel at a time, without the
// eight-pixel groups (same pixels; tests compare the two paths).
extern int g_sw_one_pixel_spans;

// Wide surfaces: up to four, keyed by framebuffer base x (-1 = slot unused),
// each (S x W) x (S x 512) pixels; g_wide_cur is the one primitives are
// mirrored into (null: none), g_wide_cur_base the base last selected (kept
// when no surface could be had).
extern uint16_t* g_wide_surf[4];
extern int g_wide_base[4];
extern uint16_t* g_wide_cur;
extern int g_wide_cur_base;
extern int g_wide_w;    // wide width W in VRAM pixels (0 = off)
extern int g_wide_off;  // margin M: surface left edge to framebuffer left edge

// Backdrop stretch onto the wide surface, shared with the OpenGL backend and
// changed only by the debug server: on/off (initially on) and the stretch in
// percent (0 = automatic, wide width over inner width).
extern int g_ws_bd_stretch_on;
extern int g_ws_bd_stretch_pct;

// ---- Raster targets --------------------------------------------------------

// One surface a raster routine walks: VRAM, the copy or a wide surface.
struct SwRasterTarget {
  uint16_t* pixels;
  int width;   // also the row pitch in pixels
  int height;
  int scale;   // 1 for VRAM, S for the copy and the wide surfaces
  int clip_x1, clip_y1, clip_x2, clip_y2;  // inclusive
};

inline SwRasterTarget sw_target_vram() {
  return {g_vram, 1024, 512, 1, g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2};
}

inline SwRasterTarget sw_target_hr() {
  const int s = g_scale;
  return {g_hr,          g_hr_w,        g_hr_h, s, s * g_clip_x1, s * g_clip_y1, s * (g_clip_x2 + 1) - 1,
          s * (g_clip_y2 + 1) - 1};
}

// A wide surface of wide_w VRAM pixels: the drawing area limits rows only.
inline SwRasterTarget sw_target_wide(uint16_t* surface, int wide_w) {
  const int s = g_scale;
  return {surface, s * wide_w, s * 512, s, 0, s * g_clip_y1, s * wide_w - 1, s * (g_clip_y2 + 1) - 1};
}

// ---- Backend operations (drawing state) ------------------------------------

void sw_renderer_init(uint16_t* vram);
void sw_renderer_set_scale(int factor);
int sw_renderer_scale();
void sw_set_texture_filter(int on);
int sw_texture_filter();
void sw_set_semi_transparency(int enabled, int mode);
void sw_set_mask_bits(int set_mask, int check_mask);
void sw_set_texture_window(uint32_t word);
void sw_set_color_modulation(int r, int g, int b, int raw_texture);
void sw_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2);
void sw_set_perspective_triangle(int enable, float q0, float q1, float q2);
void sw_set_draw_area(int left, int top, int right, int bottom);
void sw_get_draw_area(int* left, int* top, int* right, int* bottom);
void sw_set_draw_offset(int x, int y);
int sw_perspective_triangle_count();

// ---- Backend operations (primitives, blocks, display) ----------------------

void sw_fill_rect(int x, int y, int w, int h, uint16_t color);
void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h);
void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                              uint16_t c2);
void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage);
void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, int c0, int x1, int y1, int u1, int v1,
                                      int c1, int x2, int y2, int u2, int v2, int c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t texpage, int raw_texture);
void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t color);
void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage);
void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage);
void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t color);
void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int sw_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
int sw_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
void sw_vram_write(int x, int y, uint16_t value);
uint16_t sw_vram_read(int x, int y);
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src);
void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst);

// ---- Wide surfaces (gpu_sw_renderer_wide.cpp) -------------------------------

// W <= 0 frees every surface and turns them off; a new W frees every surface;
// the same W with another margin keeps them and their contents.
void sw_wide_configure(int wide_width, int margin);
// Makes the surface of `base` current, creating it when a slot is free;
// none (W off, four other bases, allocation failure) leaves no current one.
void sw_wide_set_target(int base);
void sw_wide_disable_target();
// Sets rows y .. y + h - 1 (VRAM lines) of base's surface, created when
// needed: all columns, or the margins (sides bit 0 left, bit 1 right).
void sw_wide_clear(int base, int y, int h, uint16_t color);
void sw_wide_clear_margins(int base, int y, int h, uint16_t color, int sides);
// S x h rows of 0xFFRRGGBB from base's surface (rows outside it repeat its
// first or last row), each S x W pixels at stride_bytes; returns the pixels
// written, 0 when base has no surface.
int sw_render_wide_display(uint32_t* out, int stride_bytes, int base, int y, int h);
// The whole surface of base; 0 and the outputs untouched when capacity (in
// pixels) is short or there is no surface.
int sw_wide_dump_full(uint32_t* out, int capacity, int* w_out, int* h_out, int base);
int sw_wide_width();
// The wide surface's part of a VRAM-to-VRAM copy: destination line `line`,
// columns dx .. dx + w - 1 (wrapping at 1024), of which those inside the
// current framebuffer's 4:3 band are written into the current surface.
// native holds the w copied VRAM pixels; blocks, when the copy exists, their
// S x S blocks (S rows of w x S pixels). Mask check and set as for VRAM.
void sw_wide_copy_row(int line, int dx, int w, const uint16_t* native, const uint16_t* blocks, uint16_t set);
// One 16 x 16 textured tile at VRAM (x, y) of the current framebuffer, into
// the current surface only, rows limited to top .. top + 239; sets the
// modulation (colour 0xBBGGRR), raw and semi-transparency state it draws with.
void sw_wide_emit_tile(int top, int x, int y, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                       int color, int semi_on, int mode, int raw);
// base's surface, created when a slot is free; null otherwise.
uint16_t* wide_surf_for(int base);
// Frees every surface (the geometry stays); for a change of scale.
void sw_wide_free_all();

// ---- Texels ----------------------------------------------------------------

// The texel at (u, v) of a texture page word (bits 0-3 page x in 64 pixels,
// bit 4 page y in 256 lines, bits 7-8 depth): through the texture window,
// then a 4-bit or 8-bit CLUT at (clut_x, clut_y) or 15-bit direct. Every index
// is masked to VRAM, so no bounds check is needed. Bit 15 is returned as is.
inline uint16_t texel_fetch(int u, int v, uint16_t texpage, int clut_x, uint16_t clut_y) {
  if (g_tw_mask_x | g_tw_mask_y) {
    u = (u & ~(g_tw_mask_x * 8)) | ((g_tw_mask_x & g_tw_off_x) * 8);
    v = (v & ~(g_tw_mask_y * 8)) | ((g_tw_mask_y & g_tw_off_y) * 8);
  }
  const int px = (texpage & 15) * 64;
  const int line = (v + ((texpage >> 4) & 1) * 256) & 511;
  const uint16_t* row = g_vram + static_cast<size_t>(line) * 1024;
  const uint16_t* clut = g_vram + static_cast<size_t>(clut_y & 511) * 1024;
  switch ((texpage >> 7) & 3) {
    case 0: {
      const int index = (row[(px + u / 4) & 1023] >> ((u & 3) * 4)) & 15;
      return clut[(clut_x + index) & 1023];
    }
    case 1: {
      const int index = (row[(px + u / 2) & 1023] >> ((u & 1) * 8)) & 255;
      return clut[(clut_x + index) & 1023];
    }
    default:
      return row[(px + u) & 1023];
  }
}

// Bilinear fetch with texel centres at .5. A transparent base texel gives
// 0x0000; transparent neighbours get no weight, so cut-out edges stay sharp.
// Without a texture window the neighbourhood is clamped to g_uv_lim.
uint16_t texel_fetch_bilinear(float u, float v, uint16_t texpage, int clut_x, uint16_t clut_y);

// UV limits for filtered primitives: they keep the bilinear neighbourhood on
// texels the primitive covers. Each writes g_uv_lim.
// A rectangle spanning u .. u + w and v .. v + h texels.
void sw_uv_limits_rect(int u, int v, int w, int h);
// A scaled rectangle spanning u0 .. u1 and v0 .. v1 (either may run backward).
void sw_uv_limits_rect_scaled(int u0, int v0, int u1, int v1);
void sw_uv_limits_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                           int v2);

// ---- Lines -------------------------------------------------------------------

// Bresenham from (x0, y0) to (x1, y1) with both end points plotted:
// plot(x, y, k) with k the steps taken so far.
template <class Plot>
void sw_walk_line(int x0, int y0, int x1, int y1, Plot&& plot) {
  const int dx = x1 > x0 ? x1 - x0 : x0 - x1;
  const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  for (int k = 0;; ++k) {
    plot(x, y, k);
    if (x == x1 && y == y1) break;
    const int e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// The colour of a shaded line after k of its steps: per 5-bit channel
// c0 + k (c1 - c0) / n, n = max(dx, dy, 1); bit 15 clear.
struct SwLineShade {
  int n, r0, g0, b0, dr, dg, db;
  SwLineShade(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    const int dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
    n = dx > dy ? (dx > 1 ? dx : 1) : (dy > 1 ? dy : 1);
    r0 = c0 & 31;
    g0 = (c0 >> 5) & 31;
    b0 = (c0 >> 10) & 31;
    dr = (c1 & 31) - r0;
    dg = ((c1 >> 5) & 31) - g0;
    db = ((c1 >> 10) & 31) - b0;
  }
  uint16_t at(int k) const {
    const int r = r0 + k * dr / n, g = g0 + k * dg / n, b = b0 + k * db / n;
    return static_cast<uint16_t>(r | g << 5 | b << 10);
  }
};

// ---- Per-pixel write -------------------------------------------------------

// sw_fill_pixels for long runs (VRAM fills): four stores of eight pixels a
// step.
inline void sw_fill_pixels_long(uint16_t* p, int n, uint16_t value) {
  typedef uint16_t Pixels8 __attribute__((vector_size(16)));
  const Pixels8 v = Pixels8{} + value;
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    __builtin_memcpy(p + i, &v, sizeof v);
    __builtin_memcpy(p + i + 8, &v, sizeof v);
    __builtin_memcpy(p + i + 16, &v, sizeof v);
    __builtin_memcpy(p + i + 24, &v, sizeof v);
  }
  for (; i + 8 <= n; i += 8) __builtin_memcpy(p + i, &v, sizeof v);
  for (; i < n; ++i) p[i] = value;
}

// p[0 .. n - 1] set to value, eight pixels to a store.
inline void sw_fill_pixels(uint16_t* p, int n, uint16_t value) {
  typedef uint16_t Pixels8 __attribute__((vector_size(16)));
  const Pixels8 v = Pixels8{} + value;
  int i = 0;
  for (; i + 8 <= n; i += 8) __builtin_memcpy(p + i, &v, sizeof v);
  for (; i < n; ++i) p[i] = value;
}

// Semi-transparency of colour f over destination b, per 5-bit channel; the
// result has bit 15 clear. Written once for a pixel (T int) and for vector
// lanes: lim(v) limits a sum to 31, sub(a, c) is a - c floored at 0.
template <class T, class Lim, class Sub>
inline T sw_blend_rule(T b, T f, int mode, Lim lim, Sub sub) {
  const T br = b & 31, bg = (b >> 5) & 31, bb = (b >> 10) & 31;
  T r = f & 31, g = (f >> 5) & 31, bl = (f >> 10) & 31;
  switch (mode & 3) {
    case 0:
      r = (br + r) >> 1;
      g = (bg + g) >> 1;
      bl = (bb + bl) >> 1;
      break;
    case 1:
      r = lim(br + r);
      g = lim(bg + g);
      bl = lim(bb + bl);
      break;
    case 2:
      r = sub(br, r);
      g = sub(bg, g);
      bl = sub(bb, bl);
      break;
    default:
      r = lim(br + (r >> 2));
      g = lim(bg + (g >> 2));
      bl = lim(bb + (bl >> 2));
      break;
  }
  return r | g << 5 | bl << 10;
}

inline uint16_t sw_blend(uint16_t b, uint16_t f, int mode) {
  return static_cast<uint16_t>(sw_blend_rule<int>(
      b, f, mode, [](int v) { return v > 31 ? 31 : v; }, [](int a, int c) { return a - c < 0 ? 0 : a - c; }));
}

// The pixel of t at (x, y) when it lies inside the target and its clip
// rectangle, else null.
inline uint16_t* sw_pixel_at(const SwRasterTarget* t, int x, int y) {
  if (x < 0 || y < 0 || x >= t->width || y >= t->height) return nullptr;
  if (x < t->clip_x1 || x > t->clip_x2 || y < t->clip_y1 || y > t->clip_y2) return nullptr;
  return t->pixels + static_cast<size_t>(y) * static_cast<size_t>(t->width) + x;
}

inline void sw_store_pixel(const SwRasterTarget* t, uint16_t* p, int y, uint16_t value) {
  *p = value;
  if (g_psx_vram_dirty_tracking && t->pixels == g_vram) gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y));
}

// Writes one pixel of an untextured primitive: mask check, semi-transparency
// when enabled, mask set. Unblended, the colour's own bit 15 is kept.
inline void sw_write_pixel(const SwRasterTarget* t, int x, int y, uint16_t color) {
  uint16_t* p = sw_pixel_at(t, x, y);
  if (!p) return;
  if (g_mask_check_bit && (*p & 0x8000)) return;
  uint16_t v = g_semi_trans_enabled ? sw_blend(*p, color, g_semi_trans_mode) : color;
  if (g_mask_set_bit) v |= 0x8000;
  sw_store_pixel(t, p, y, v);
}

// Modulation of a texel by (mr, mg, mb), 5-bit with 16 neutral: each
// channel (c * m) >> 4, limited to 31. Bit 15 is dropped.
inline uint16_t sw_modulate(uint16_t texel, int mr, int mg, int mb) {
  const int r = ((texel & 31) * mr) >> 4;
  const int g = (((texel >> 5) & 31) * mg) >> 4;
  const int b = (((texel >> 10) & 31) * mb) >> 4;
  return static_cast<uint16_t>((r > 31 ? 31 : r) | (g > 31 ? 31 : g) << 5 | (b > 31 ? 31 : b) << 10);
}

// Writes one pixel of a textured primitive: transparent texels are skipped;
// the texel is modulated by (mr, mg, mb) (5-bit, 16 neutral) unless raw, and
// blended only when its bit 15 is set. The pixel's mask bit is the texel's
// bit 15, or 1 under the mask set, as the console stores it.
inline void sw_write_texel(const SwRasterTarget* t, int x, int y, uint16_t texel, int mr, int mg, int mb, int raw) {
  uint16_t* p = sw_pixel_at(t, x, y);
  if (!p || texel == 0) return;
  if (g_mask_check_bit && (*p & 0x8000)) return;
  uint16_t v = raw ? static_cast<uint16_t>(texel & 0x7FFF) : sw_modulate(texel, mr, mg, mb);
  if (g_semi_trans_enabled && (texel & 0x8000)) v = sw_blend(*p, v, g_semi_trans_mode);
  v |= texel & 0x8000;
  if (g_mask_set_bit) v |= 0x8000;
  sw_store_pixel(t, p, y, v);
}

// ---- Raster routines -------------------------------------------------------
//
// Each walks one target with coordinates already in that target's pixels.
// Triangles cover (x, y) when y_top <= y < y_bottom and xl(y) <= x < xr(y),
// the edges walked in 32.32 fixed point, so triangles sharing an edge never
// draw a pixel twice. Colours and texture coordinates are interpolated in
// single precision. Every pixel gets the per-pixel write rules above, most
// spans eight pixels at a time with the same arithmetic per pixel.

void raster_flat_triangle(const SwRasterTarget* t, int x0, int y0, int x1, int y1, int x2, int y2, uint16_t color);
void raster_gouraud_triangle(const SwRasterTarget* t, int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1,
                             int x2, int y2, uint16_t c2);
// Modulated by g_mod_r/g/b unless g_raw_texture. With perspective set, u and
// v are interpolated through the weights q0..q2.
void raster_textured_triangle(const SwRasterTarget* t, int x0, int y0, int u0, int v0, int x1, int y1, int u1,
                              int v1, int x2, int y2, int u2, int v2, int clut_x, uint16_t clut_y,
                              uint16_t texpage, int perspective, float q0, float q1, float q2);
// r, g, b are the vertices' 5-bit channels, interpolated into the modulation.
void raster_shaded_textured_triangle(const SwRasterTarget* t, int x0, int y0, int u0, int v0, int r0, int g0,
                                     int b0, int x1, int y1, int u1, int v1, int r1, int g1, int b1, int x2,
                                     int y2, int u2, int v2, int r2, int g2, int b2, int clut_x, uint16_t clut_y,
                                     uint16_t texpage, int raw_texture, int perspective, float q0, float q1,
                                     float q2);
void raster_flat_rect(const SwRasterTarget* t, int x, int y, int w, int h, uint16_t color);
// Texel (u + k / scale, v + i / scale) at pixel (x + k, y + i): at scale S
// every texel covers S x S pixels.
void raster_textured_rect(const SwRasterTarget* t, int x, int y, int w, int h, int u, int v, int clut_x,
                          uint16_t clut_y, uint16_t texpage);
// The texels u0 .. u1, v0 .. v1 spread over w x h pixels.
void raster_textured_rect_scaled(const SwRasterTarget* t, int x, int y, int w, int h, int u0, int v0, int u1,
                                 int v1, int clut_x, uint16_t clut_y, uint16_t texpage);

// Backdrop stretch of a VRAM x about the framebuffer centre c by k, rounded
// half away from zero. (Out of line: floating-point code is compiled only in
// the rasteriser's strict translation units.)
int sw_bd_stretch_x(int x, float k, float c);
