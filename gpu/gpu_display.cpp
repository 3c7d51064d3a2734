// GPU core: the GP1 port, GPUSTAT, GPUREAD, the display description, the
// display pixel readout and the 24-bit display helpers.
#include <algorithm>
#include <cstdlib>

#include "core/event_ring.h"
#include "core/interrupts.h"
#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "render/gpu_render.h"

// Turns GP1 words into display registers, answers GPUSTAT and GPUREAD reads, and converts VRAM
// into display pixels. The port stores ranges and modes undecoded; gpu_get_display_info derives
// the visible window from them on request, so the guest may write them in whatever order it likes.
// The pixel functions work from the description passed in and do not look at the display registers
// again. Both reads have side effects: a status read advances a poll counter, and a data read
// advances the VRAM-to-CPU cursor that a GP0 command has set up.
int32_t ws_fb_base[4];
// Number of valid entries at the front of ws_fb_base, 0 to 4; it grows until the table is full and
// then stays there.
int32_t ws_fb_n;

namespace {

int32_t s_screen_kind_cfg = 0;
// Zero asks screen_lut() to rebuild the table at the next 15-bit pixel.
int s_screen_lut_init = 0;
// Owned here. Null means the plain 5-bit expansion: kind 0, a passthrough table, or a failed
// creation.
ColorLut* s_screen_lut = nullptr;

// "PSX_POLLHACK_VBLANK": on when it starts with '1'; read once.
bool pollhack_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("PSX_POLLHACK_VBLANK");
    return v && v[0] == '1';
  }();
  return on;
}

// "PSX_SCREEN" as a screen kind, -1 when unset or not a kind name; read once.
int32_t screen_kind_env() {
  static const int32_t kind = [] {
    int32_t k = -1;
    const char* v = std::getenv("PSX_SCREEN");
    if (v) screen_kind_from_name(v, &k);
    return k;
  }();
  return kind;
}

// Collects distinct display start columns, newest last. A known column returns early without being
// moved, so eviction follows first sight, not last use: after 0, 320, 640, 512 and 0 again, a new
// 768 still drops 0.
void remember_fb_base(int32_t x) {
  for (int i = 0; i < ws_fb_n; ++i)
    if (ws_fb_base[i] == x) return;
  if (ws_fb_n < 4) {
    ws_fb_base[ws_fb_n++] = x;
    return;
  }
  for (int i = 0; i < 3; ++i) ws_fb_base[i] = ws_fb_base[i + 1];
  ws_fb_base[3] = x;
}

// The two line numbers are 10 bits each: 0x07040010 gives y1 = 16 and y2 = 256, a height of 240.
void set_vertical_range(uint32_t word) {
  v_display_y1 = word & 0x3FF;
  v_display_y2 = (word >> 10) & 0x3FF;
  // A changed 24-bit (movie) height restarts the upload span and holds the
  // presented frame for a few frames while the new size settles.
  const int32_t y1 = static_cast<int32_t>(v_display_y1), y2 = static_cast<int32_t>(v_display_y2);
  // A height change counts only in 24-bit mode and only against an earlier height. Heights of
  // 15-bit displays are stored as well, so the first range written after a switch to 24 bits is
  // compared with them.
  const bool known = display_depth && s_d24_prev_disp_h != 0;
  if (y1 < y2) {
    const int32_t h = y2 - y1;
    if (known && s_d24_prev_disp_h != h) {
      s_d24_upload_x1 = 0;
      s_d24_present_hold = 3;
    }
    s_d24_prev_disp_h = h;
  } else if (known) {
    // An empty or inverted range has no height of its own, so the stored one stays for the next
    // comparison.
    s_d24_upload_x1 = 0;
    s_d24_present_hold = 3;
  }
}

void set_display_mode(uint32_t word) {
  hres1 = word & 3;
  vres = (word >> 2) & 1;
  video_mode = (word >> 3) & 1;
  const uint32_t depth = (word >> 4) & 1;
  // The upload span is measured for 24-bit data and means nothing after a depth change. The test
  // needs the old depth, so it comes before the assignment.
  if (depth != display_depth) s_d24_upload_x1 = 0;
  display_depth = depth;
  vertical_interlace = (word >> 5) & 1;
  // Without this, GPUSTAT bit 13 would keep the last field of the interlaced mode.
  if (!vertical_interlace) interlace_field = 0;
  hres2 = (word >> 6) & 1;
  reverse_flag = (word >> 7) & 1;
}

// Only loads the latch; the guest fetches the value through gpu_read_gpuread, which returns it
// while no VRAM transfer is active.
void gpu_info(uint32_t word) {
  switch (word & 0xF) {
    case 2: gpuread_latch = texture_window_value; break;
    case 3: gpuread_latch = draw_area_top << 10 | draw_area_left; break;
    case 4: gpuread_latch = draw_area_bottom << 10 | draw_area_right; break;
    case 5:
      // The offsets are signed, so the masks cut them to 11 bits: x = -1 and y = 1 latch 0xFFF.
      gpuread_latch = ((static_cast<uint32_t>(draw_offset_y) << 11) & 0x3FF800u) |
                      (static_cast<uint32_t>(draw_offset_x) & 0x7FFu);
      break;
    case 7: gpuread_latch = 2; break;
    case 8: gpuread_latch = 0; break;
    default: break;  // the latch keeps its value
  }
}

const ColorLut* screen_lut() {
  if (!s_screen_lut_init) {
    // Set before the attempt, so a creation that fails is not repeated for every pixel.
    s_screen_lut_init = 1;
    color_lut_destroy(s_screen_lut);
    s_screen_lut = nullptr;
    int32_t kind = s_screen_kind_cfg;
    if (screen_kind_env() >= 0) kind = screen_kind_env();
    if (kind != 0) {
      const ColorLutParams p{kind, -1.0, 0};
      s_screen_lut = color_lut_create(&p);
      // A table that changes nothing is dropped, which lets the pixel path skip the lookup.
      if (s_screen_lut && color_lut_is_passthrough(s_screen_lut)) {
        color_lut_destroy(s_screen_lut);
        s_screen_lut = nullptr;
      }
    }
  }
  return s_screen_lut;
}

// Byte b of a VRAM row, the row's 16-bit pixels read little-endian.
inline uint8_t row_byte(const uint16_t* row, int b) {
  const uint16_t p = row[b >> 1];
  return static_cast<uint8_t>((b & 1) ? p >> 8 : p);
}

}  // namespace

// ---- GP1 -------------------------------------------------------------------------------

void gpu_write_gp1(uint32_t word) {
  // Bits 30 and 31 are ignored, so a top byte of 45h acts as command 05h.
  const uint32_t cmd = (word >> 24) & 0x3F;
  switch (cmd) {
    case 0x00:
      gpu_reset_state(0);
      break;
    case 0x01:
      // A VRAM-to-CPU transfer in progress is not cancelled.
      gp0_state = GP0_STATE_COMMAND;
      // Forgets a partly collected packet, so the next GP0 word is taken as a new command word.
      gp0_words_collected = gp0_words_needed = 0;
      vram_write_remaining = 0;
      break;
    case 0x02:
      irq1_flag = 0;
      break;
    case 0x03:
      // Runs only on the change from on to off, which is why it reads display_disabled before the
      // new value is stored.
      if ((word & 1) && !display_disabled && ws_mode == 2 && ws_clear_reveal)
        for (int i = 0; i < ws_fb_n; ++i) gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
      display_disabled = word & 1;
      break;
    case 0x04:
      dma_direction = word & 3;
      break;
    case 0x05:
      display_area_x = word & 0x3FF;
      display_area_y = (word >> 10) & 0x1FF;
      // vram_fill compares its column with this list to recognise a clear of a framebuffer.
      remember_fb_base(static_cast<int32_t>(display_area_x));
      break;
    case 0x06:
      h_display_x1 = word & 0xFFF;
      h_display_x2 = (word >> 12) & 0xFFF;
      break;
    case 0x07:
      set_vertical_range(word);
      break;
    case 0x08:
      set_display_mode(word);
      break;
    default:
      if (cmd >= 0x10 && cmd <= 0x1F)
        gpu_info(word);
      else
        gpu_fatal("GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
      break;
  }
}

// ---- GPUSTAT and GPUREAD -------------------------------------------------------------------

uint32_t gpu_read_gpustat() {
  // Counts status reads, not time; the count restarts at every 1000th read whether or not the hack
  // is enabled.
  if (++gpustat_poll_count >= 1000) {
    gpustat_poll_count = 0;
    if (pollhack_enabled()) {
      // A guest spinning on GPUSTAT for a vblank that never comes.
      ++g_pollhack_vblank_count;
      // Flips bit 31 before the word is assembled, so this very read already shows the change.
      lcf ^= 1;
      psx_irq_raise(0, 0);
      event_ring_record_aux(10, 16, 0xFFFFFFFFu);
    }
  }
  // The fields are joined without masks, so each must already fit its width. Bits 26 and 28 are
  // constantly set: with every field zero the result is 0x14000000.
  return texpage_x | texpage_y << 4 | semi_transparency << 5 | texpage_colors << 7 | dither_enabled << 9 |
         draw_to_display << 10 | set_mask_bit << 11 | check_mask_bit << 12 | interlace_field << 13 |
         reverse_flag << 14 | texture_disable << 15 | hres2 << 16 | hres1 << 17 | vres << 19 | video_mode << 20 |
         display_depth << 21 | vertical_interlace << 22 | display_disabled << 23 | irq1_flag << 24 |
         (dma_direction != 0 ? 1u : 0u) << 25 | 1u << 26 | vram_read_active << 27 | 1u << 28 |
         dma_direction << 29 | lcf << 31;
}

// Packs two pixels per word, the first in the low half. With an odd pixel count the last word has
// a zero high half: a 3 x 1 transfer takes two reads.
uint32_t gpu_read_gpuread() {
  if (!vram_read_active) return gpuread_latch;
  uint32_t word = 0;
  for (int half = 0; half < 2 && vram_read_active; ++half) {
    const int x = (vram_read_x + vram_read_col) & 1023;
    const int y = (vram_read_y + vram_read_row) & 511;
    word |= static_cast<uint32_t>(gr_vram_read(x, y)) << (16 * half);
    if (++vram_read_col >= vram_read_w) {
      vram_read_col = 0;
      if (++vram_read_row >= vram_read_h) vram_read_active = 0;
    }
  }
  if (c0_capture_slot_fwd >= 0) gpu_c0_history_note_word(word, vram_read_active ? 0 : 1);
  // Once the transfer ends, further reads repeat this last word until a GP1(10h) query replaces
  // it.
  gpuread_latch = word;
  return word;
}

// ---- Display description -----------------------------------------------------------------------

void gpu_get_display_info(GpuDisplayInfo* info) {
  // Starts zeroed, so the padding and crop fields stay 0 on the paths that do not set them.
  GpuDisplayInfo d{};
  d.display_x = static_cast<int32_t>(display_area_x);
  d.display_y = static_cast<int32_t>(display_area_y);
  d.depth24 = static_cast<int32_t>(display_depth & 1);
  d.disabled = static_cast<int32_t>(display_disabled);

  static const uint32_t kNominal[4] = {256, 320, 512, 640};
  static const uint32_t kDivider[4] = {10, 8, 5, 4};
  const uint32_t nominal = hres2 ? 368 : kNominal[hres1 & 3];
  const uint32_t divider = hres2 ? 7 : kDivider[hres1 & 3];
  if (h_display_x1 < h_display_x2) {
    // Rounds to the nearest multiple of 4: a range of 2560 with divider 8 gives 320, and 318
    // pixels would also become 320. Less than 2 pixels rounds to 0 and is raised to 4 below.
    uint32_t w = ((h_display_x2 - h_display_x1) / divider + 2) & ~3u;
    if (w == 0) w = 4;
    if (w > 640) w = 640;
    d.width = static_cast<int32_t>(w);
  } else {
    d.width = static_cast<int32_t>(nominal);
  }

  const bool pal = video_mode != 0;
  const int32_t top = pal ? 20 : 16;
  const int32_t bottom = pal ? 308 : 256;
  const int32_t frame = pal ? 288 : 240;
  const int32_t frame480 = pal ? 576 : 480;
  const int32_t centre_c = pal ? 326 : 272;
  const int32_t y1 = static_cast<int32_t>(v_display_y1), y2 = static_cast<int32_t>(v_display_y2);

  if (y1 >= y2) {
    d.height = d.frame_height = vres ? 480 : 240;
  } else {
    // Both edges are clamped to the standard window, so a range lying wholly outside it ends with
    // f <= g.
    int32_t g = y1 < top ? top : y1;
    if (g > bottom) g = bottom;
    int32_t f = y2 > bottom ? bottom : y2;
    if (y2 < top) f = top;
    if (f <= g) {
      d.height = 0;
      d.frame_height = d.depth24 ? (vres ? frame480 : frame) : 0;
    } else {
      const int32_t h = f - g;
      const int32_t off = g - top;
      const int32_t crop = y1 < top ? top - y1 : 0;
      const int32_t centre = (f + g - centre_c) / 2;
      if (!vres) {
        d.screen_offset_y = centre;
        if (!d.depth24) {
          d.height = d.frame_height = h;
        } else {
          d.frame_height = frame;
          d.top_pad = std::min(off, frame);
          d.top_crop = crop;
          d.height = off < frame ? std::min(frame - off, h) : 0;
        }
      } else {
        d.screen_offset_y = 2 * centre;
        if (!d.depth24) {
          // Each scanline stands for two VRAM rows here; the cap is the height of VRAM, which 288
          // PAL lines would exceed with 576.
          d.height = d.frame_height = std::min(2 * h, 512);
        } else {
          d.frame_height = frame480;
          d.top_pad = std::min(2 * off, frame480);
          d.top_crop = 2 * crop;
          d.height = 2 * off < frame480 ? std::min(frame480 - 2 * off, 2 * h) : 0;
        }
      }
    }
  }
  *info = d;
}

int gpu_display_is_depth24() { return static_cast<int>(display_depth & 1); }

// ---- Display pixels -------------------------------------------------------------------------------

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b) {
  if (info->depth24) {
    // Byte offset in the row. Pixels are 3 bytes wide, so from column 0 pixel 1 covers bytes 3 to
    // 5 and starts in the middle of a halfword.
    const int base = 2 * static_cast<int>(info->display_x & 1023) + 3 * x;
    if (base < 0 || base + 2 > 2047) {
      *r = *g = *b = 0;
      return;
    }
    const uint16_t* row = vram + ((static_cast<int>(info->display_y) + y) & 511) * kVramWidth;
    *r = row_byte(row, base);
    *g = row_byte(row, base + 1);
    *b = row_byte(row, base + 2);
    return;
  }
  const uint16_t p =
      vram[((static_cast<int>(info->display_y) + y) & 511) * kVramWidth + ((static_cast<int>(info->display_x) + x) & 1023)];
  // Without a table each 5-bit channel is shifted left by 3, so full intensity is 248, not 255.
  if (const ColorLut* lut = screen_lut()) {
    color_lut_map555(lut, p, r, g, b);
    return;
  }
  *r = static_cast<uint8_t>((p & 31) << 3);
  *g = static_cast<uint8_t>(((p >> 5) & 31) << 3);
  *b = static_cast<uint8_t>(((p >> 10) & 31) << 3);
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int x, int y) {
  uint8_t r, g, b;
  gpu_display_pixel_rgb(info, x, y, &r, &g, &b);
  return 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
}

void gpu_set_screen_kind(int kind) {
  if (static_cast<unsigned>(kind) > 3u) kind = 0;
  if (kind != s_screen_kind_cfg) {
    s_screen_kind_cfg = kind;
    // Only marks the table stale; the rebuild waits for the next 15-bit pixel.
    s_screen_lut_init = 0;
  }
}

// ---- 24-bit displays ------------------------------------------------------------------------------

void gpu_depth24_present_row(const GpuDisplayInfo* info, int row, uint32_t* out, int count) {
  const int x0 = static_cast<int>(info->display_x & 1023);
  // Pixels whose three bytes all lie within the 2048-byte row: 682 from column 0. Column 1023 has
  // only two bytes left and needs its own case, because -1 / 3 truncates to 0 and the formula
  // would answer 1.
  const int fits = x0 == 1023 ? 0 : (2045 - 2 * x0) / 3 + 1;
  const int n = count < fits ? count : fits;
  const uint16_t* src = vram + ((static_cast<int>(info->display_y) + row) & 511) * kVramWidth;
  int k = 0;
  for (; k < n; ++k) {
    const int b = 2 * x0 + 3 * k;
    out[k] = 0xFF000000u | static_cast<uint32_t>(row_byte(src, b)) << 16 |
             static_cast<uint32_t>(row_byte(src, b + 1)) << 8 | row_byte(src, b + 2);
  }
  for (; k < count; ++k) out[k] = 0xFF000000u;
}

int gpu_depth24_rgb_limit(int x, int n) {
  if (!display_depth || n == 0) return n;
  x &= 1023;
  if (x >= s_d24_upload_x1) return 0;
  // Bytes between x and the uploaded edge: from column 0 with the edge at 480 there are 960 bytes,
  // or 320 whole pixels.
  const int s = 2 * (s_d24_upload_x1 - x);
  if (s <= 2) return 0;
  return s / 3 < n ? s / 3 : n;
}

void gpu_depth24_upload_span_reset() { s_d24_upload_x1 = 0; }

// The count moves only through these calls, so a hold of 3 covers exactly the next three.
int gpu_depth24_present_hold_tick() {
  if (s_d24_present_hold > 0) {
    --s_d24_present_hold;
    return 1;
  }
  return 0;
}

void gpu_depth24_on_savestate_loaded() { s_d24_present_hold = 0; }
