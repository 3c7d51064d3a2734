/*
 * Edits the presenter's pixels in place, in two independent parts. smooth_60_present compares each
 * picture with the history in g_smooth_60_state; a repeated picture arms a blend for the next one
 * that differs. For 24-bit displays, depth24_cutover_step decides when a movie begins and sets
 * s_d24_cutover_blank, which depth24_stage_scanout counts down, so the tracker has to run before
 * the frame is staged.
 */
#include "host/smooth_60.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fnv1a.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"

Smooth60State g_smooth_60_state = {};
int32_t g_smooth_60fps = 0;

int32_t s_d24_prev_mdec = 0;
int32_t s_d24_saw_gap = 0;
int32_t s_d24_cutover_blank = 0;

namespace {

// Per-channel average with each channel halved before adding; alpha opaque.
inline uint32_t half_blend(uint32_t a, uint32_t b) {
  // The mask drops the bit each channel shifts into its neighbour, and 127 + 127 = 254 cannot
  // carry. Two white pixels therefore give 0xFFFEFEFE, slightly darker than white.
  return (((a >> 1) & 0x7F7F7F) + ((b >> 1) & 0x7F7F7F)) | 0xFF000000u;
}

// Sum of the three channel differences, 0 to 765; alpha is ignored.
inline int channel_distance(uint32_t a, uint32_t b) {
  return std::abs(static_cast<int>((a >> 16) & 0xFF) - static_cast<int>((b >> 16) & 0xFF)) +
         std::abs(static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF)) +
         std::abs(static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF));
}

void store_history(const uint32_t* pixels, uint64_t count) {
  Smooth60State& s = g_smooth_60_state;
  // The buffer never shrinks here, so it may be longer than the picture; only the first count
  // pixels are meaningful.
  if (s.prev.size() < count) s.prev.resize(count);
  std::memcpy(s.prev.data(), pixels, count * sizeof(uint32_t));
}

}  // namespace

uint32_t smooth_60_stride(uint64_t count) {
  // Never 0, which would keep the sampling loops from ending. A 320x240 picture has 76,800 pixels,
  // giving stride 18 and 4,267 samples.
  return count < 4096 ? 1u : static_cast<uint32_t>(count / 4096);
}

uint64_t smooth_60_hash(const uint32_t* pixels, uint64_t count, uint32_t stride) {
  uint64_t h = kPsxFnvBasis;
  for (uint64_t i = 0; i < count; i += stride) {
    h ^= pixels[i];
    h *= kPsxFnvPrime;
  }
  h ^= count;
  h *= kPsxFnvPrime;
  return h;
}

// Leaves the announced flag alone, so the activation line is printed once per run.
void smooth_60_reset() {
  Smooth60State& s = g_smooth_60_state;
  s.prev.clear();
  s.hash = 0;
  s.width = 0;
  s.height = 0;
  s.valid = false;
  s.repeat_pending = false;
}

void smooth_60_present(uint32_t* pixels, int w, int h, bool allow) {
  Smooth60State& s = g_smooth_60_state;
  if (!allow || !pixels || !g_smooth_60fps || w <= 0 || h <= 0) {
    if (s.valid) smooth_60_reset();
    return;
  }
  const uint64_t count = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  const uint32_t stride = smooth_60_stride(count);
  const uint64_t hash = smooth_60_hash(pixels, count, stride);

  // A first picture or a new size has nothing comparable to blend with, so it is only stored.
  if (!s.valid || s.width != static_cast<uint32_t>(w) || s.height != static_cast<uint32_t>(h)) {
    store_history(pixels, count);
    s.hash = hash;
    s.width = static_cast<uint32_t>(w);
    s.height = static_cast<uint32_t>(h);
    s.valid = true;
    s.repeat_pending = false;
    return;
  }
  // The hash covers only sampled pixels, so a match must be confirmed by the full compare; a
  // mismatch settles it cheaply.
  if (hash == s.hash && std::memcmp(pixels, s.prev.data(), count * sizeof(uint32_t)) == 0) {
    s.repeat_pending = true;  // the guest showed the same frame again
    return;
  }
  // For guest frames A A B B C the screen gets A, A, A+B, B, B+C. A game that draws a new picture
  // every vblank never sets the flag and is left unblended.
  if (s.repeat_pending) {
    uint64_t samples = 0, big = 0, sum = 0;
    for (uint64_t i = 0; i < count; i += stride) {
      const int d = channel_distance(pixels[i], s.prev[i]);
      ++samples;
      if (d > 320) ++big;
      sum += static_cast<uint64_t>(d);
    }
    // A scene cut needs both over three quarters of the samples above 320 and a mean above 360;
    // blending it would show a ghost of the old scene. With 4,267 samples that means at least
    // 3,201 large ones.
    const bool cut = big * 4 > samples * 3 && sum > 360 * samples;
    if (!cut) {
      if (!s.announced) {
        std::printf("kestrovan: 60 FPS smoothing active (guest timing preserved)\n");
        std::fflush(stdout);
        s.announced = true;
      }
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t now = pixels[i];
        pixels[i] = half_blend(s.prev[i], now);
        // History keeps the guest's own pixel, not the blend. Otherwise the repeat of this frame
        // would fail the compare and blends would pile up.
        s.prev[i] = now;
      }
    } else {
      store_history(pixels, count);
    }
    s.repeat_pending = false;
    s.hash = hash;
    return;
  }
  store_history(pixels, count);
  s.hash = hash;
}

// Blanks two frames when decoding starts after a real pause. Steps (1,0,0) then (1,1,1) record the
// gap and set the blank count to 2. A short stall, (1,0,1) then (1,1,1), records no gap and blanks
// nothing.
void depth24_cutover_step(int depth24, int active_recent, int active_window) {
  if (depth24) {
    const int a = active_recent ? 1 : 0;
    int cut = a;
    if (!active_window) {
      s_d24_saw_gap = 1;
    } else {
      cut = a && s_d24_saw_gap;
    }
    if (cut && s_d24_prev_mdec == 0) {
      s_d24_cutover_blank = 2;
      s_d24_saw_gap = 0;
    }
    s_d24_prev_mdec = a;
  } else {
    // Leaving 24-bit mode drops a pending blank and counts as a gap, so the next movie gets its
    // black frames.
    s_d24_prev_mdec = 0;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = 1;
  }
}

void depth24_cutover_track(const GpuDisplayInfo* info) {
  // Null display info counts as not 24-bit.
  const int d24 = info && info->depth24;
  depth24_cutover_step(d24, d24 ? mdec_recently_active(3) : 0, d24 ? mdec_recently_active(30) : 0);
}

void depth24_cutover_reset(int display_is_24bit) {
  s_d24_cutover_blank = 0;
  s_d24_saw_gap = 0;
  // A movie already on screen counts as running, so the load itself does not trigger black frames.
  s_d24_prev_mdec = display_is_24bit ? 1 : 0;
}

void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* pixels, int width) {
  if (!info || !pixels || width <= 0 || info->frame_height <= 0) return;
  const int fh = info->frame_height;
  const size_t total = static_cast<size_t>(width) * static_cast<size_t>(fh);
  // Black first, so padding rows and early returns leave no stale pixels.
  for (size_t i = 0; i < total; ++i) pixels[i] = 0xFF000000u;
  if (info->top_pad < 0 || info->top_pad >= fh) return;
  int rows = fh - info->top_pad;
  // Clamped to the frame: height 240 with top_pad 8 in a 240-row frame gives 232 rows.
  if (info->height < rows) rows = info->height;
  if (rows <= 0) return;
  for (int i = 0; i < rows; ++i)
    gpu_depth24_present_row(info, info->top_crop + i, pixels + static_cast<size_t>(info->top_pad + i) * width, width);
  // A narrower picture would make the right-edge start below negative.
  if (width < 8) return;
  if (s_d24_cutover_blank > 0) {
    --s_d24_cutover_blank;
    for (int i = 0; i < rows; ++i) {
      uint32_t* row = pixels + static_cast<size_t>(info->top_pad + i) * width;
      for (int x = 0; x < width; ++x) row[x] = 0xFF000000u;
    }
    return;
  }
  // At least the last 8 columns are blanked, more if the limit is lower: at width 320, a limit of
  // 300 starts at 300, while 316 or 0 leaves 312.
  int from = width - 8;
  const int limit = gpu_depth24_rgb_limit(info->display_x, width);
  if (limit != 0 && limit < width && limit < from) from = limit;
  for (int i = 0; i < rows; ++i) {
    uint32_t* row = pixels + static_cast<size_t>(info->top_pad + i) * width;
    for (int x = from; x < width; ++x) row[x] = 0xFF000000u;
  }
}
