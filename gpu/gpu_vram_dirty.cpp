/*
 * Stores the dirty rows as eight 64-bit words beside s_all, a flag that lets the queries answer
 * "everything" without reading the mask. Marking just adds bits, and gpu_vram_dirty_clear drops
 * both the bits and the flag once a capture is done. Switching tracking off zeroes the mask
 * although the queries then report all rows dirty, so a reader of the raw mask has to check the
 * switch as well.
 */
#include "gpu/gpu_vram_dirty.h"

#include <bit>
#include <cstdlib>

int32_t g_psx_vram_dirty_tracking = 0;

namespace {
uint64_t s_mask[8] = {};
int32_t s_all = 1;
int32_t s_verify = -1;

void fill_mask(uint64_t v) {
  for (auto& w : s_mask) w = v;
}
}  // namespace

void gpu_vram_dirty_set_tracking(int on) {
  g_psx_vram_dirty_tracking = on != 0;
  s_all = g_psx_vram_dirty_tracking;
  fill_mask(g_psx_vram_dirty_tracking ? ~0ull : 0ull);
}

int gpu_vram_dirty_tracking() { return g_psx_vram_dirty_tracking ? 1 : 0; }

void gpu_vram_dirty_mark_row_impl(uint32_t row) {
  row &= 511u;
  // Row 130 sets bit 2 of word 2: 130 >> 6 is 2 and 130 & 63 is 2.
  s_mask[row >> 6] |= 1ull << (row & 63u);
}

void gpu_vram_dirty_mark_all() {
  if (!g_psx_vram_dirty_tracking) return;
  s_all = 1;
  fill_mask(~0ull);
}

void gpu_vram_dirty_mark_rows(uint32_t y, uint32_t count) {
  if (!g_psx_vram_dirty_tracking || count == 0) return;
  if (count >= 512) {
    gpu_vram_dirty_mark_all();
    return;
  }
  for (uint32_t k = 0; k < count; ++k) gpu_vram_dirty_mark_row_impl(y + k);
}

void gpu_vram_dirty_mark_rect(int32_t x, uint32_t y, int32_t w, int32_t h) {
  (void)x;
  if (!g_psx_vram_dirty_tracking || w <= 0 || h <= 0) return;
  gpu_vram_dirty_mark_rows(y, static_cast<uint32_t>(h));
}

void gpu_vram_dirty_clear() {
  if (!g_psx_vram_dirty_tracking) return;
  s_all = 0;
  fill_mask(0ull);
}

int gpu_vram_dirty_any() {
  if (!g_psx_vram_dirty_tracking || s_all) return 1;
  for (uint64_t w : s_mask)
    if (w) return 1;
  return 0;
}

int gpu_vram_dirty_row_count() {
  if (!g_psx_vram_dirty_tracking || s_all) return 512;
  int n = 0;
  for (uint64_t w : s_mask) n += std::popcount(w);
  return n;
}

const uint64_t* gpu_vram_dirty_mask() { return s_mask; }

int gpu_vram_dirty_verify_enabled() {
  if (s_verify < 0) {
    const char* v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
    s_verify = (v && v[0] && v[0] != '0') ? 1 : 0;
  }
  return s_verify;
}
