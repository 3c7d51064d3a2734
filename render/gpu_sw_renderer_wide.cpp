// Software rasteriser: the wide surfaces of native-wide rendering.
//
// A wide surface is the game's 4:3 framebuffer drawn a second time, wider by
// a margin M on each side: (S x W) x (S x 512) pixels in the VRAM format,
// row S x y .. S x y + S - 1 standing for VRAM line y and column
// S x (x + M - base) for VRAM column x of the framebuffer at base. Up to
// four exist, one per framebuffer base; they are made on first use (zero
// filled) and live until the wide width or the scale changes. A fifth base
// gets none: nothing is evicted. Primitives are mirrored into g_wide_cur by
// the drawing operations themselves.
#include <climits>
#include <cstdlib>

#include "render/gpu_sw_renderer.h"

namespace {

inline uint32_t to_argb(uint16_t p) {
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

// Pixels of one surface at the current geometry; 0 when the width is off or
// the surface could not be addressed with int coordinates.
size_t surface_pixels() {
  if (g_wide_w <= 0) return 0;
  const int64_t w = int64_t(g_scale) * g_wide_w;
  const int64_t n = w * (int64_t(g_scale) * 512);
  return n > INT_MAX ? 0 : static_cast<size_t>(n);
}

int find_slot(int base) {
  for (int i = 0; i < 4; ++i)
    if (g_wide_surf[i] && g_wide_base[i] == base) return i;
  return -1;
}

uint16_t* find_surface(int base) {
  const int i = find_slot(base);
  return i < 0 ? nullptr : g_wide_surf[i];
}

void free_all() {
  for (int i = 0; i < 4; ++i) {
    std::free(g_wide_surf[i]);
    g_wide_surf[i] = nullptr;
    g_wide_base[i] = -1;
  }
  g_wide_cur = nullptr;
}

// Rows S*y .. S*(y+h)-1 of a surface, limited to the surface.
inline void surface_rows(int y, int h, int* first, int* end) {
  const int64_t s = g_scale;
  int64_t a = s * y, b = s * (int64_t(y) + h);
  if (a < 0) a = 0;
  if (b > s * 512) b = s * 512;
  *first = static_cast<int>(a);
  *end = static_cast<int>(b);
}

void fill_columns(uint16_t* surf, int first_row, int end_row, int x0, int x1, uint16_t color) {
  const int w = g_scale * g_wide_w;
  for (int r = first_row; r < end_row; ++r) {
    uint16_t* row = surf + static_cast<size_t>(r) * w;
    for (int x = x0; x < x1; ++x) row[x] = color;
  }
}

void convert_row(const uint16_t* src, uint32_t* dst, int n) {
  for (int x = 0; x < n; ++x) dst[x] = to_argb(src[x]);
}

}  // namespace

uint16_t* wide_surf_for(int base) {
  if (g_wide_w <= 0) return nullptr;
  if (uint16_t* s = find_surface(base)) return s;
  int slot = -1;
  for (int i = 0; i < 4 && slot < 0; ++i)
    if (!g_wide_surf[i]) slot = i;
  if (slot < 0) return nullptr;
  const size_t n = surface_pixels();
  if (n == 0) return nullptr;
  auto* s = static_cast<uint16_t*>(std::calloc(n, sizeof(uint16_t)));
  if (!s) return nullptr;
  g_wide_surf[slot] = s;
  g_wide_base[slot] = base;
  return s;
}

void sw_wide_free_all() { free_all(); }

void sw_wide_configure(int wide_width, int margin) {
  if (wide_width <= 0) {
    free_all();
    g_wide_w = 0;
    g_wide_off = 0;
    return;
  }
  if (wide_width != g_wide_w) free_all();
  g_wide_w = wide_width;
  g_wide_off = margin;
}

void sw_wide_set_target(int base) {
  g_wide_cur = wide_surf_for(base);
  g_wide_cur_base = base;
}

void sw_wide_disable_target() { g_wide_cur = nullptr; }

void sw_wide_clear(int base, int y, int h, uint16_t color) {
  uint16_t* surf = wide_surf_for(base);
  if (!surf) return;
  int first, end;
  surface_rows(y, h, &first, &end);
  fill_columns(surf, first, end, 0, g_scale * g_wide_w, color);
}

void sw_wide_clear_margins(int base, int y, int h, uint16_t color, int sides) {
  uint16_t* surf = wide_surf_for(base);
  if (!surf) return;
  const int m = g_scale * g_wide_off, w = g_scale * g_wide_w;
  if (m <= 0 || 2 * m >= w) return;
  int first, end;
  surface_rows(y, h, &first, &end);
  if (sides & 1) fill_columns(surf, first, end, 0, m, color);
  if (sides & 2) fill_columns(surf, first, end, w - m, w, color);
}

int sw_render_wide_display(uint32_t* out, int stride_bytes, int base, int y, int h) {
  const uint16_t* surf = find_surface(base);
  const int s = g_scale;
  if (!surf || g_wide_w <= 0 || s * h <= 0) return 0;
  const int w = s * g_wide_w, rows = s * 512;
  for (int k = 0; k < s * h; ++k) {
    int r = s * y + k;
    r = r < 0 ? 0 : (r >= rows ? rows - 1 : r);
    auto* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<ptrdiff_t>(k) * stride_bytes);
    convert_row(surf + static_cast<size_t>(r) * w, dst, w);
  }
  return w * (s * h);
}

int sw_wide_dump_full(uint32_t* out, int capacity, int* w_out, int* h_out, int base) {
  const uint16_t* surf = find_surface(base);
  if (!surf || g_wide_w <= 0) return 0;
  const int w = g_scale * g_wide_w, h = g_scale * 512;
  if (capacity < w * h) return 0;
  for (int r = 0; r < h; ++r) convert_row(surf + static_cast<size_t>(r) * w, out + static_cast<size_t>(r) * w, w);
  if (w_out) *w_out = w;
  if (h_out) *h_out = h;
  return w * h;
}

int sw_wide_width() { return g_wide_w; }

void sw_wide_copy_row(int line, int dx, int w, const uint16_t* native, const uint16_t* blocks, uint16_t set) {
  if (!g_wide_cur || g_wide_w <= 0 || line < 0 || line >= 512) return;
  const int s = g_scale, inner = g_wide_w - 2 * g_wide_off, sw = s * g_wide_w;
  if (inner <= 0) return;
  for (int c = 0; c < w; ++c) {
    // Only the framebuffer's own columns: VRAM beside them is other data.
    const int fx = ((dx + c) & 1023) - g_wide_cur_base;
    if (fx < 0 || fx >= inner) continue;
    const int wx = s * (fx + g_wide_off);
    if (wx < 0 || wx + s > sw) continue;
    for (int k = 0; k < s; ++k) {
      uint16_t* row = g_wide_cur + static_cast<size_t>(s * line + k) * static_cast<size_t>(sw) + wx;
      const uint16_t* src = blocks ? blocks + (static_cast<size_t>(k) * w + c) * s : nullptr;
      for (int j = 0; j < s; ++j) {
        if (g_mask_check_bit && (row[j] & 0x8000)) continue;
        row[j] = (src ? src[j] : native[c]) | set;
      }
    }
  }
}

void sw_wide_emit_tile(int top, int x, int y, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t texpage,
                       int color, int semi_on, int mode, int raw) {
  if (!g_wide_cur) return;
  g_mod_r = static_cast<uint8_t>((color & 255) >> 3);
  g_mod_g = static_cast<uint8_t>((color >> 11) & 31);
  g_mod_b = static_cast<uint8_t>((color >> 19) & 31);
  g_raw_texture = raw != 0;
  g_semi_trans_enabled = semi_on != 0;
  g_semi_trans_mode = mode & 3;
  const int s = g_scale;
  SwRasterTarget t = sw_target_wide(g_wide_cur, g_wide_w);
  t.clip_y1 = s * top;
  t.clip_y2 = s * (top + 240) - 1;
  raster_textured_rect(&t, s * (x + g_wide_off - g_wide_cur_base), s * y, 16 * s, 16 * s, u, v, clut_x, clut_y,
                       texpage);
}
