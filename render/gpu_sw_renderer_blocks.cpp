// Software rasteriser: VRAM fill, VRAM-to-VRAM copy, single-pixel access,
// uploads, downloads and display readout.
//
// Unlike primitives these ignore the drawing area and wrap their coordinates
// (x modulo 1024, y modulo 512). Every change goes to VRAM and, when the
// internal-resolution copy exists, to the copy as S x S blocks. Reads always
// come from VRAM. The temporary buffers are file-level, so nothing here
// allocates.
#include <cstring>

#include "render/gpu_sw_renderer.h"

namespace {

constexpr int kVramW = 1024, kVramH = 512;

// One VRAM line, and the S x S blocks of one line of the copy at S = 4.
uint16_t s_row_buf[kVramW];
uint16_t s_block_buf[4 * 4 * kVramW];

// Non-negative remainder, for the copy's sizes that are not powers of two.
inline int wrap(int v, int n) {
  const int r = v % n;
  return r < 0 ? r + n : r;
}

inline uint16_t* vram_row(int y) { return g_vram + static_cast<size_t>(y & (kVramH - 1)) * kVramW; }
inline uint16_t* hr_row(int y) { return g_hr + static_cast<size_t>(wrap(y, g_hr_h)) * static_cast<size_t>(g_hr_w); }

inline void mark_line(int y) {
  if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y & (kVramH - 1)));
}

// Stores value into the S x S block of the copy that stands for VRAM (x, y).
inline void hr_block(int x, int y, uint16_t value) {
  const int s = g_scale;
  for (int k = 0; k < s; ++k) {
    uint16_t* row = hr_row(s * y + k);
    for (int j = 0; j < s; ++j) row[wrap(s * x + j, g_hr_w)] = value;
  }
}

// Columns x .. x + n - 1 of a row of `width` pixels, wrapping, set to value.
inline void fill_wrapped(uint16_t* row, int width, int x, int n, uint16_t value) {
  while (n > 0) {
    const int run = n < width - x ? n : width - x;
    sw_fill_pixels_long(row + x, run, value);
    n -= run;
    x = 0;
  }
}

// 0xFFRRGGBB of a 15-bit pixel; the mask bit is dropped.
inline uint32_t to_argb(uint16_t p) {
  const uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

inline uint32_t* out_row(uint32_t* out, int stride_bytes, int r) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<ptrdiff_t>(r) * stride_bytes);
}

// Rebuilds the whole copy from VRAM, each pixel replicated into its block.
void rebuild_copy() {
  const int s = g_scale;
  for (int y = 0; y < kVramH; ++y) {
    const uint16_t* src = vram_row(y);
    uint16_t* line = g_hr + static_cast<size_t>(s * y) * static_cast<size_t>(g_hr_w);
    for (int x = 0; x < kVramW; ++x)
      for (int j = 0; j < s; ++j) line[s * x + j] = src[x];
    for (int k = 1; k < s; ++k) std::memcpy(line + static_cast<size_t>(k) * g_hr_w, line, sizeof(uint16_t) * g_hr_w);
  }
}

}  // namespace

void sw_fill_rect(int x, int y, int w, int h, uint16_t color) {
  x &= kVramW - 1;
  y &= kVramH - 1;
  if (w > 0 && h > 0) {
    // Wider or taller fills only repeat columns and rows.
    const int cols = w < kVramW ? w : kVramW, rows = h < kVramH ? h : kVramH;
    for (int r = 0; r < rows; ++r) fill_wrapped(vram_row(y + r), kVramW, x, cols, color);
  }
  gpu_vram_dirty_mark_rect(x, static_cast<uint32_t>(y), w, h);
  const int s = g_scale;
  if (g_hr && int64_t(s) * w > 0 && int64_t(s) * h > 0) {
    const int cols = s * w < g_hr_w ? s * w : g_hr_w, rows = s * h < g_hr_h ? s * h : g_hr_h;
    for (int r = 0; r < rows; ++r) fill_wrapped(hr_row(s * y + r), g_hr_w, s * x, cols, color);
  }
}

void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
  if (w > kVramW) w = kVramW;  // the row buffer holds one VRAM line
  if (w <= 0 || h <= 0) return;
  const int s = g_scale;
  const bool copy = g_hr != nullptr;
  const uint16_t set = g_mask_set_bit ? 0x8000 : 0;
  for (int r = 0; r < h; ++r) {
    const int sl = (sy + r) & (kVramH - 1), dl = (dy + r) & (kVramH - 1);
    // Read the whole source row (and its blocks) before writing any of it.
    const uint16_t* src = vram_row(sl);
    for (int c = 0; c < w; ++c) s_row_buf[c] = src[(sx + c) & (kVramW - 1)];
    if (copy) {
      uint16_t* blk = s_block_buf;
      for (int k = 0; k < s; ++k) {
        const uint16_t* hsrc = hr_row(s * sl + k);
        for (int c = 0; c < w; ++c) {
          const int hx = s * ((sx + c) & (kVramW - 1));
          for (int j = 0; j < s; ++j) *blk++ = hsrc[wrap(hx + j, g_hr_w)];
        }
      }
    }
    // The copied pixels also land in the current wide surface, as the
    // framebuffer band of a native-wide picture shows what VRAM holds there.
    if (g_wide_cur) sw_wide_copy_row(dl, dx, w, s_row_buf, copy ? s_block_buf : nullptr, set);
    uint16_t* dst = vram_row(dl);
    for (int c = 0; c < w; ++c) {
      const int x = (dx + c) & (kVramW - 1);
      if (g_mask_check_bit && (dst[x] & 0x8000)) continue;
      dst[x] = s_row_buf[c] | set;
      if (copy) {
        for (int k = 0; k < s; ++k) {
          uint16_t* hdst = hr_row(s * dl + k);
          const uint16_t* blk = s_block_buf + (static_cast<size_t>(k) * w + c) * s;
          for (int j = 0; j < s; ++j) hdst[wrap(s * x + j, g_hr_w)] = blk[j] | set;
        }
      }
    }
    mark_line(dl);
  }
}

void sw_vram_write(int x, int y, uint16_t value) {
  x &= kVramW - 1;
  y &= kVramH - 1;
  vram_row(y)[x] = value;
  mark_line(y);
  if (g_hr) hr_block(x, y, value);
}

uint16_t sw_vram_read(int x, int y) { return vram_row(y)[x & (kVramW - 1)]; }

void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
  if (!src || !g_vram || w <= 0 || h <= 0) return;
  if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
    std::memcpy(g_vram, src, sizeof(uint16_t) * kVramW * kVramH);
    gpu_vram_dirty_mark_all();
    if (g_hr && g_scale > 1) rebuild_copy();
    return;
  }
  const int x0 = x & (kVramW - 1), y0 = y & (kVramH - 1);
  const bool wraps = x0 + int64_t(w) > kVramW || y0 + int64_t(h) > kVramH;
  if (!g_hr && !wraps) {
    for (int r = 0; r < h; ++r)
      std::memcpy(vram_row(y0 + r) + x0, src + static_cast<size_t>(r) * w, sizeof(uint16_t) * w);
    gpu_vram_dirty_mark_rect(x0, static_cast<uint32_t>(y0), w, h);
    return;
  }
  for (int r = 0; r < h; ++r) {
    const int line = (y + r) & (kVramH - 1);
    uint16_t* row = vram_row(line);
    const uint16_t* in = src + static_cast<size_t>(r) * w;
    for (int c = 0; c < w; ++c) {
      const int col = (x + c) & (kVramW - 1);
      row[col] = in[c];
      if (g_hr) hr_block(col, line, in[c]);
    }
    mark_line(line);
  }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
  if (!dst || !g_vram || w <= 0 || h <= 0) return;
  if (x == 0 && y == 0 && w == kVramW && h == kVramH) {
    std::memcpy(dst, g_vram, sizeof(uint16_t) * kVramW * kVramH);
    return;
  }
  const int x0 = x & (kVramW - 1), y0 = y & (kVramH - 1);
  if (x0 + int64_t(w) <= kVramW && y0 + int64_t(h) <= kVramH) {
    for (int r = 0; r < h; ++r)
      std::memcpy(dst + static_cast<size_t>(r) * w, vram_row(y0 + r) + x0, sizeof(uint16_t) * w);
    return;
  }
  for (int r = 0; r < h; ++r) {
    const uint16_t* row = vram_row(y + r);
    uint16_t* out = dst + static_cast<size_t>(r) * w;
    for (int c = 0; c < w; ++c) out[c] = row[(x + c) & (kVramW - 1)];
  }
}

int sw_render_display(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  if (h <= 0 || w <= 0) return 0;
  for (int r = 0; r < h; ++r) {
    const uint16_t* row = vram_row(y + r);
    uint32_t* o = out_row(out, stride_bytes, r);
    for (int c = 0; c < w; ++c) o[c] = to_argb(row[(x + c) & (kVramW - 1)]);
  }
  return w * h;
}

int sw_render_display_hires(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
  const int s = g_scale;
  if (!g_hr || s <= 1) return sw_render_display(out, stride_bytes, x, y, w, h);
  const int ow = s * w, oh = s * h;
  if (oh <= 0 || ow <= 0) return 0;
  const int x0 = wrap(s * x, g_hr_w);
  for (int r = 0; r < oh; ++r) {
    const uint16_t* row = hr_row(s * y + r);
    uint32_t* o = out_row(out, stride_bytes, r);
    int col = x0;
    for (int c = 0; c < ow; ++c) {
      o[c] = to_argb(row[col]);
      if (++col == g_hr_w) col = 0;
    }
  }
  return ow * oh;
}
