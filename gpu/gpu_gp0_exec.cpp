// GP0 command execution: the entry bookkeeping, the dispatch by opcode, and
// every command other than polylines (which the port draws itself).
#include <cstdint>

#include "core/cpu_state.h"
#include "core/frame_counter.h"
#include "core/memory.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_census.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_ui_group.h"
#include "render/gpu_render.h"

// Executes one complete GP0 packet held in gp0_cmd_buf. gp0_execute_command logs and counts it,
// then dispatches on the top byte. Drawing handlers decode the words, make widescreen adjustments
// in the guest's coordinates, add the draw offset, reject what misses the draw area, and then set
// blending and modulation before the gr_ call. Environment commands store registers that later
// primitives rely on, so command order matters. Transfer commands only set up a rectangle and a
// cursor; the pixels move through the GP0 port or GPUREAD afterwards.
uint32_t s_bg_phase_frame = 0xFFFFFFFFu, s_bg_phase_over = 0;
// The count belongs to the frame in ws_ovh_frame and restarts at 1 when a polygon of another frame
// overhangs.
uint32_t ws_ovh_frame, ws_ovh_count;
// "Never", as the widescreen engine's stamps start.
uint32_t ws_last_ovh_stamp = static_cast<uint32_t>(-1000);

// Each attempt ends in exactly one of the other four counters, so attempts equals their sum.
GpuTexCorrCounters s_texcorr;

namespace {

inline uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// A vertex word has x in its low half and y in its high half, both signed 11-bit values, so 0x7FF
// is -1.
inline int sx(uint32_t w) { return gpu_sext11(w); }
inline int sy(uint32_t w) { return gpu_sext11(w >> 16); }
inline uint32_t w(int i) { return gp0_cmd_buf[i]; }

// Bit 25 of the command word switches blending on, but the mode comes from the environment. A
// textured polygon must therefore have gone through take_page first.
inline void set_semi(uint32_t w0) {
  gr_set_semi_transparency(static_cast<int>((w0 >> 25) & 1), static_cast<int>(semi_transparency));
}
inline void set_modulation(uint32_t w0) {
  gr_set_color_modulation(static_cast<int>(w0 & 0xFF), static_cast<int>((w0 >> 8) & 0xFF),
                          static_cast<int>((w0 >> 16) & 0xFF), static_cast<int>((w0 >> 24) & 1));
}
// Rectangle packets carry no page word, so the page is rebuilt from the environment, as left by
// E1h or by the last textured polygon.
inline uint16_t rect_page() {
  return static_cast<uint16_t>(texpage_x | texpage_y << 4 | semi_transparency << 5 | texpage_colors << 7);
}
// The palette column is stored in units of 16 pixels: a texture word of 0x00410000 means column
// 16, row 1.
inline uint16_t clut_x(uint32_t t) { return static_cast<uint16_t>(((t >> 16) & 0x3F) * 16); }
inline uint16_t clut_y(uint32_t t) { return static_cast<uint16_t>((t >> 22) & 0x1FF); }

// A primitive's box (draw offset applied) wholly outside the draw area.
inline bool outside_area(int x_min, int y_min, int x_max, int y_max, int left, int right) {
  // The edges are inclusive on both sides, which is why callers pass x + width - 1.
  return x_max < left || x_min > right || y_max < static_cast<int>(draw_area_top) ||
         y_min > static_cast<int>(draw_area_bottom);
}
inline bool outside_own_area(int x_min, int y_min, int x_max, int y_max) {
  return outside_area(x_min, y_min, x_max, y_max, static_cast<int>(draw_area_left),
                      static_cast<int>(draw_area_right));
}
// Takes the horizontal limits from draw_area_host_x_bounds instead of the registers; the vertical
// limits are the same as above.
inline bool outside_host_area(int x_min, int y_min, int x_max, int y_max) {
  int left, right;
  draw_area_host_x_bounds(x_min, x_max, &left, &right);
  return outside_area(x_min, y_min, x_max, y_max, left, right);
}

inline bool hud_shift_applies() { return ws_mode == 2 && !gpu_ws_present_native_43(); }
inline bool squash_applies() { return ws_configured() && !gpu_ws_present_native_43(); }

inline int display_height() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  // A display range without visible lines reports 0, and the full-screen tests would then accept
  // far too small a rectangle.
  return info.height != 0 ? info.height : 240;
}
inline int display_width() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  return info.width != 0 ? info.width : 320;
}


// The textured texel page word copied into the drawing environment.
inline void take_page(uint32_t t) {
  // These values outlast the polygon: rectangles that follow use the same page and blend mode.
  const uint32_t p = t >> 16;
  texpage_x = p & 0xF;
  texpage_y = (p >> 4) & 1;
  semi_transparency = (p >> 5) & 3;
  texpage_colors = (p >> 7) & 3;
}
inline uint16_t poly_page(uint32_t t) { return static_cast<uint16_t>((t >> 16) & 0x1FF); }

// ---- Entry bookkeeping ------------------------------------------------------------

void overhang_note(uint8_t op, uint32_t frame) {
  const int n = (op & 0x08) ? 4 : 3;
  // One xy word, plus one colour word if shaded and one texture word if textured. Opcode 3Ch has
  // stride 3, so its fourth vertex is word 10.
  const int stride = 1 + ((op >> 4) & 1) + ((op >> 2) & 1);
  int x_min = sx(w(1)), x_max = x_min;
  for (int k = 1; k < n; ++k) {
    const int x = sx(w(1 + k * stride));
    if (x < x_min) x_min = x;
    if (x > x_max) x_max = x;
  }
  // Counts only polygons reaching more than 24 pixels past either side of the display.
  if (!(x_min < -24 || x_max > ws_disp_w() + 24)) return;
  if (ws_ovh_frame != frame) {
    // The earlier count is carried over only from the directly preceding frame; after a gap it is
    // 0.
    ws_ovh_prev = ws_ovh_frame == frame - 1 ? ws_ovh_count : 0;
    ws_ovh_frame = frame;
    ws_ovh_count = 1;
    return;
  }
  // The fourth overhanging polygon stamps the frame, once. The sustained stamp also needs the
  // previous frame to have been stamped, so it must be decided before ws_last_ovh_stamp is
  // overwritten.
  if (++ws_ovh_count >= 4 && ws_last_ovh_stamp != frame) {
    if (ws_last_ovh_stamp == frame - 1) ws_sust_ovh_stamp = frame;
    ws_last_ovh_stamp = frame;
  }
}

// ---- Fills, lines, rectangles ---------------------------------------------------------

void vram_fill() {
  // Fills work in 16-pixel columns: x is rounded down and the width up, so width 1 fills 16 and
  // 1023 fills 1024. A zero width or height stays zero. Neither the draw offset nor the draw area
  // is applied.
  const int x = static_cast<int>(w(1) & 0x3F0);
  const int y = static_cast<int>((w(1) >> 16) & 0x1FF);
  const int fw = static_cast<int>(((w(2) & 0x3FF) + 15) & 0x7F0);
  const int fh = static_cast<int>((w(2) >> 16) & 0x1FF);
  const uint16_t c = gpu_color15(w(0));
  gr_fill_rect(x, y, fw, fh, c);
  if (ws_mode != 2 || gpu_ws_present_native_43()) return;
  bool framebuffer = false;
  // A fill starting at a known display column, or at the local viewport's column, is taken as a
  // framebuffer clear and is repeated on the wide surface. Other fills leave that surface alone.
  for (int i = 0; i < ws_fb_n && i < 4; ++i)
    if (ws_fb_base[i] == x) framebuffer = true;
  int vp_x = 0;
  if (!framebuffer && ws_local_viewport_layout(&vp_x, nullptr, nullptr, nullptr) && vp_x == x) framebuffer = true;
  if (framebuffer) gr_wide_clear(x, y, fh, c);
}

void line(uint8_t op) {
  const bool shaded = (op & 0x10) != 0;
  // In the shaded form word 2 is the second colour, which pushes the second vertex to word 3.
  const uint32_t v0 = w(1), v1 = shaded ? w(3) : w(2);
  int x0 = sx(v0), y0 = sy(v0), x1 = sx(v1), y1 = sy(v1);
  const int dx = x1 > x0 ? x1 - x0 : x0 - x1;
  const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
  // A line spanning more than 1023 columns or 511 rows is dropped whole, not clipped.
  if (dx > 1023 || dy > 511) return;
  if (ws_anchor_addr == 0 && hud_shift_applies()) {
    // One shift, found from the left end and the width, moves both ends, so the slope is kept.
    const int s = ws_nw_hud_shift(x0 < x1 ? x0 : x1, dx);
    x0 += s;
    x1 += s;
  }
  x0 += draw_offset_x;
  x1 += draw_offset_x;
  y0 += draw_offset_y;
  y1 += draw_offset_y;
  if (outside_own_area(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 > x1 ? x0 : x1, y0 > y1 ? y0 : y1)) return;
  set_semi(w(0));
  if (shaded)
    gr_draw_shaded_line(x0, y0, gpu_color15(w(0)), x1, y1, gpu_color15(w(2)));
  else
    gr_draw_line(x0, y0, x1, y1, gpu_color15(w(0)));
}

// The X-squash of a fixed-size sprite; returns the width (nominal unless the
// transform answered another one).
int fixed_squash(int* x, int y, int size) {
  if (!squash_applies()) return size;
  const int r = ws_sprt_fixed_transform(x, y, size);
  // The sizes are powers of two, so this test is true just for 0 and for the size itself. For size
  // 16 an answer of 0 or 16 keeps 16, while 12 is returned as 12. Negative answers also pass
  // through, hence the callers' nw <= 0 checks.
  return (r & ~size) == 0 ? size : r;
}

int hud_shift(int x, int width) { return hud_shift_applies() ? ws_nw_hud_shift(x, width) : 0; }

void rect_variable_flat() {
  int x = sx(w(1)), y = sy(w(1));
  int rw = static_cast<int>(w(2) & 0xFFFF);
  // Widths above 1023 are clamped here, while the textured form masks them: 0x400 gives 1023 here
  // and 0, so nothing drawn, there.
  if (rw & 0xFC00) rw = 1023;
  int rh = static_cast<int>(w(2) >> 16);
  if (rh > 511) rh = 511;
  // A rectangle covering the whole display is extended into both margins. With a margin of 40, x =
  // 0 and width 320 become -40 and 400.
  if (hud_shift_applies() && x <= ws_disp_x() && x + rw >= ws_disp_x() + ws_disp_w() && y <= 0 &&
      y + rh >= display_height()) {
    x -= ws_nw_offset();
    rw += 2 * ws_nw_offset();
  }
  if (squash_applies() && rw > 0) ws_auto_ui_transform_rect(&x, y, &rw, rh);
  x += hud_shift(x, rw);
  x += draw_offset_x;
  y += draw_offset_y;
  if (rw <= 0 || rh <= 0) return;
  if (outside_host_area(x, y, x + rw - 1, y + rh - 1)) return;
  set_semi(w(0));
  gr_draw_flat_rect(x, y, rw, rh, gpu_color15(w(0)));
}

void rect_variable_textured() {
  int x = sx(w(1)), y = sy(w(1));
  const uint32_t t = w(2);
  const int u = static_cast<int>(t & 0xFF), v = static_cast<int>((t >> 8) & 0xFF);
  const int rw = static_cast<int>(w(3) & 0x3FF), rh = static_cast<int>((w(3) >> 16) & 0x1FF);
  int nw = rw;
  if (squash_applies() && rw > 0) {
    int a = 0;
    // The transform works on copies, so x and the width are untouched when it declines. The three
    // cases are tried in order and the first match wins: tag, automatic UI, HUD sprite.
    int tx = x, tw = rw;
    if (ws_tagged_anchor(&a)) {
      x = ws_squash_x(x, a);
      nw = ws_squash_width(rw);
    } else if (ws_auto_ui_transform_rect(&tx, y, &tw, rh)) {
      x = tx;
      nw = tw;
    } else if (ws_hud_sprt) {
      int base = 0, half = 0;
      int full = display_width();
      if (ws_local_viewport_layout(&base, &half, nullptr, nullptr))
        full = half;
      else
        base = 0;
      // Picks the anchor by the third of the screen that holds the sprite's centre, scaled by 6 to
      // stay in integers. With full = 320 and width 16, xr = 98 gives 636 < 640 and anchors left;
      // xr = 100 gives 648 and anchors in the middle.
      const int xr = x - base;
      int anchor;
      if (6 * xr + 3 * rw < 2 * full)
        anchor = base;
      else if (6 * xr + 3 * rw <= 4 * full)
        anchor = base + full / 2;
      else
        anchor = base + full;
      x = ws_squash_x(x, anchor);
      nw = ws_squash_width(rw);
    }
  }
  // The shift is computed from the squashed position and width, so it has to follow the squash.
  x += hud_shift(x, nw);
  x += draw_offset_x;
  y += draw_offset_y;
  if (nw <= 0 || rh <= 0) return;
  if (outside_own_area(x, y, x + nw - 1, y + rh - 1)) return;
  set_modulation(w(0));
  set_semi(w(0));
  // After a squash the whole source width u to u + rw is mapped onto nw columns; the plain call
  // copies texels one to one.
  if (nw != rw)
    gr_draw_textured_rect_scaled(x, y, nw, rh, u, v, u + rw, v + rh, clut_x(t), clut_y(t), rect_page());
  else
    gr_draw_textured_rect(x, y, rw, rh, u, v, clut_x(t), clut_y(t), rect_page());
}

// Fixed sizes: 1 (68h-6Fh), 8 (70h-77h), 16 (78h-7Fh).
void rect_fixed(uint8_t op) {
  const int size = op >= 0x78 ? 16 : op >= 0x70 ? 8 : 1;
  const bool textured = (op & 0x04) != 0;
  int x = sx(w(1)), y = sy(w(1));
  // May move x as well as answer a new width, so it must come before the HUD shift and the draw
  // offset.
  const int nw = fixed_squash(&x, y, size);
  // The 1x1 textured dot takes no HUD shift.
  if (!(textured && size == 1)) x += hud_shift(x, size);
  x += draw_offset_x;
  y += draw_offset_y;
  if (!textured) {
    if (size == 8 && nw <= 0) return;
    // The flat 16 x 16 sprite goes to the renderer without this early test.
    if (size != 16 && outside_own_area(x, y, x + nw - 1, y + size - 1)) return;
    set_semi(w(0));
    gr_draw_flat_rect(x, y, size == 1 ? 1 : nw, size, gpu_color15(w(0)));
    return;
  }
  if (size != 1 && nw <= 0) return;
  // A dot stays one pixel wide whatever the transform answered.
  const int width = size == 1 ? 1 : nw;
  // The early test differs by size: 8 x 8 uses the host bounds, 16 x 16 the draw area registers,
  // and the dot has none.
  if (size == 8) {
    if (outside_host_area(x, y, x + width - 1, y + size - 1)) return;
  } else if (size == 16) {
    if (outside_own_area(x, y, x + width - 1, y + size - 1)) return;
  }
  const uint32_t t = w(2);
  const int u = static_cast<int>(t & 0xFF), v = static_cast<int>((t >> 8) & 0xFF);
  set_modulation(w(0));
  set_semi(w(0));
  if (size != 1 && width != size)
    gr_draw_textured_rect_scaled(x, y, width, size, u, v, u + size, v + size, clut_x(t), clut_y(t),
                                 rect_page());
  else
    gr_draw_textured_rect(x, y, size, size, u, v, clut_x(t), clut_y(t), rect_page());
}

// ---- Copies, transfer set-ups, environment -----------------------------------------------

inline uint16_t size_w(uint32_t word) { return static_cast<uint16_t>(((word & 0x3FF) - 1) & 0x3FF) + 1; }
// Zero means the full extent: 0 - 1 masked is 511, plus 1 is 512, while 1 stays 1. The width works
// the same way up to 1024, so a transfer size is never 0.
inline uint16_t size_h(uint32_t word) { return static_cast<uint16_t>((((word >> 16) & 0x1FF) - 1) & 0x1FF) + 1; }

// Coordinates are plain VRAM positions; the draw offset and draw area play no part.
void vram_copy() {
  gr_copy_rect(static_cast<int>(w(1) & 0x3FF), static_cast<int>((w(1) >> 16) & 0x1FF),
               static_cast<int>(w(2) & 0x3FF), static_cast<int>((w(2) >> 16) & 0x1FF), size_w(w(3)),
               size_h(w(3)));
}

void environment(uint8_t op, uint32_t p) {
  switch (op) {
    case 0xE1:
      texpage_x = p & 0xF;
      texpage_y = (p >> 4) & 1;
      semi_transparency = (p >> 5) & 3;
      texpage_colors = (p >> 7) & 3;
      dither_enabled = (p >> 9) & 1;
      draw_to_display = (p >> 10) & 1;
      texture_disable = (p >> 11) & 1;
      break;
    case 0xE2:
      texture_window_value = p & 0xFFFFF;
      // The raw value is also kept in the register because GP1(10h) query 2 returns it.
      gr_set_texture_window(texture_window_value);
      break;
    case 0xE3:
    case 0xE4:
      if (op == 0xE3) {
        draw_area_left = p & 0x3FF;
        draw_area_top = (p >> 10) & 0x3FF;
      } else {
        draw_area_right = p & 0x3FF;
        draw_area_bottom = (p >> 10) & 0x3FF;
      }
      // Takes no arguments, so the new corner has to be in the registers before this call. E3h and
      // E4h each pass on the full rectangle, which between the two commands can mix a new corner
      // with an old one.
      split_trace_note_draw_area();
      gr_set_draw_area(static_cast<int>(draw_area_left), static_cast<int>(draw_area_top),
                       static_cast<int>(draw_area_right), static_cast<int>(draw_area_bottom));
      ws_nw_sync_target();
      break;
    case 0xE5:
      // x is in bits 0 to 10 and y in bits 11 to 21, both signed.
      draw_offset_x = gpu_sext11(p);
      draw_offset_y = gpu_sext11(p >> 11);
      // Tracks the range and number of vertical offsets seen in the current period.
      if (draw_offset_y < g_doff_min_this) g_doff_min_this = draw_offset_y;
      if (draw_offset_y > g_doff_max_this) g_doff_max_this = draw_offset_y;
      ++g_doff_cnt_this;
      gr_set_draw_offset(draw_offset_x, draw_offset_y);
      break;
    case 0xE6:
      set_mask_bit = p & 1;
      check_mask_bit = (p >> 1) & 1;
      gr_set_mask_bits(static_cast<int>(set_mask_bit), static_cast<int>(check_mask_bit));
      break;
    default:
      break;
  }
}

}  // namespace

// ---- Precise vertices and perspective weights ----------------------------------------------

void prepare_precise_triangle(const int idx[3], const int x[3], const int y[3]) {
  // Clears the weights of the previous triangle, so an untextured one cannot inherit them.
  // draw_triangle calls prepare_texture_triangle after this function; the other order would wipe
  // the new weights.
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  if (!gte_geometry_correction_enabled()) {
    gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    return;
  }
  int px[3], py[3];
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    const uint32_t word = gp0_cmd_buf[idx[k]];
    // Address of the vertex word itself: a packet at 0x1000 has word 3 at 0x100C. The unknown
    // marker is passed on unchanged, because adding to it would wrap to a low address.
    const uint32_t addr =
        gp0_cmd_source_addr == 0xFFFFFFFFu ? 0xFFFFFFFFu : gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[k]);
    const int rx = sx(word), ry = sy(word);
    int32_t fx = 0, fy = 0;
    uint16_t z = 0;
    // One precise vertex is enough to arm the whole triangle.
    if (pgxp_get_precise_vertex(addr, word, rx, ry, &fx, &fy, &z)) any = true;
    // Shifts applied to the native vertex (offset, widening) carry over.
    px[k] = static_cast<int>(static_cast<uint32_t>(x[k] - rx) << 16) + fx;
    // The precise value has 16 fraction bits, so a move of 8 whole pixels adds 0x80000. The shift
    // is done unsigned because the move can be negative.
    py[k] = static_cast<int>(static_cast<uint32_t>(y[k] - ry) << 16) + fy;
  }
  if (any)
    gr_set_precise_triangle(1, px[0], py[0], px[1], py[1], px[2], py[2]);
  else
    gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

// Arms perspective weights only if all three vertices have a depth; otherwise the weights stay off
// and the triangle is textured affinely.
void prepare_texture_triangle(const int idx[3]) {
  gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
  ++s_texcorr.attempts;
  if (!gpu_texture_correction_enabled()) {
    ++s_texcorr.no_correction;
    return;
  }
  if (gp0_cmd_source_addr == 0xFFFFFFFFu) {
    ++s_texcorr.no_source;
    return;
  }
  float q[3];
  for (int k = 0; k < 3; ++k) {
    // Reduces the address to a word offset in 2 MB of RAM: 0x80012344 becomes 0x012344.
    const uint32_t addr = (gp0_cmd_source_addr + 4u * static_cast<uint32_t>(idx[k])) & 0x1FFFFCu;
    int32_t fx = 0, fy = 0;
    uint16_t z = 0;
    // A depth of 0 is rejected too, as it would divide by zero below.
    if (!gte_precision_load_word(addr, gp0_cmd_buf[idx[k]], &fx, &fy, &z) || z == 0) {
      ++s_texcorr.no_depth;
      return;
    }
    q[k] = 1.0f / static_cast<float>(z);
  }
  ++s_texcorr.armed;
  float m = q[0];
  if (q[1] > m) m = q[1];
  if (q[2] > m) m = q[2];
  // Scales the weights so the nearest vertex has 1: depths 100, 200 and 400 give 1, 0.5 and 0.25.
  gr_set_perspective_triangle(1, q[0] / m, q[1] / m, q[2] / m);
}

// ---- Polygons -------------------------------------------------------------------------------

namespace {

// Word layout of one polygon opcode: where vertex k's xy, colour and texture
// words are.
struct PolyLayout {
  bool shaded, textured, quad;
  int stride;
};

inline PolyLayout layout_of(uint8_t op) {
  PolyLayout l{};
  l.shaded = (op & 0x10) != 0;
  l.textured = (op & 0x04) != 0;
  l.quad = (op & 0x08) != 0;
  // Opcode 2Ch, textured but not shaded, has stride 2: xy words 1, 3, 5, 7 and texture words 2, 4,
  // 6, 8.
  l.stride = 1 + (l.shaded ? 1 : 0) + (l.textured ? 1 : 0);
  return l;
}

// Vertex k: xy word index; the colour word is the one before it for shaded
// kinds (word 0 for vertex 0), the texture word the one after.
inline int xy_index(const PolyLayout& l, int k) { return 1 + k * l.stride; }
inline int color_index(const PolyLayout& l, int k) { return l.shaded ? k * l.stride : 0; }
inline int tex_index(const PolyLayout& l, int k) { return xy_index(l, k) + 1; }

// Checks one triangle against the limits of 1023 columns and 511 rows. Quads test each half
// separately and can lose just one.
inline bool span_ok(const int* x, const int* y, const int* v) {
  int x_min = x[v[0]], x_max = x_min, y_min = y[v[0]], y_max = y_min;
  for (int i = 1; i < 3; ++i) {
    if (x[v[i]] < x_min) x_min = x[v[i]];
    if (x[v[i]] > x_max) x_max = x[v[i]];
    if (y[v[i]] < y_min) y_min = y[v[i]];
    if (y[v[i]] > y_max) y_max = y[v[i]];
  }
  return x_max - x_min <= 1023 && y_max - y_min <= 511;
}

// Draws triangle (v0, v1, v2) of the command's vertices at screen x, y.
void draw_triangle(const PolyLayout& l, const int* v, const int* x, const int* y) {
  const uint32_t w0 = w(0);
  // These are word indices in the packet, not vertex numbers, because the precision lookups derive
  // memory addresses from them.
  const int idx[3] = {xy_index(l, v[0]), xy_index(l, v[1]), xy_index(l, v[2])};
  const int tx[3] = {x[v[0]], x[v[1]], x[v[2]]};
  const int ty[3] = {y[v[0]], y[v[1]], y[v[2]]};
  prepare_precise_triangle(idx, tx, ty);
  if (l.textured) prepare_texture_triangle(idx);
  if (!l.textured) {
    if (!l.shaded) {
      gr_draw_flat_triangle(tx[0], ty[0], tx[1], ty[1], tx[2], ty[2], gpu_color15(w0));
    } else {
      gr_draw_gouraud_triangle(tx[0], ty[0], gpu_color15(w(color_index(l, v[0]))), tx[1], ty[1],
                               gpu_color15(w(color_index(l, v[1]))), tx[2], ty[2],
                               gpu_color15(w(color_index(l, v[2]))));
    }
    return;
  }
  // The palette comes from the packet's first texture word and the page from its second. Both use
  // fixed vertices 0 and 1, not v[], since the second half of a quad starts at vertex 2, whose
  // upper bits are not used.
  const uint32_t t0 = w(tex_index(l, 0)), t1 = w(tex_index(l, 1));
  int u[3], vv[3];
  for (int i = 0; i < 3; ++i) {
    const uint32_t t = w(tex_index(l, v[i]));
    u[i] = static_cast<int>(t & 0xFF);
    vv[i] = static_cast<int>((t >> 8) & 0xFF);
  }
  if (!l.shaded) {
    gr_draw_textured_triangle(tx[0], ty[0], u[0], vv[0], tx[1], ty[1], u[1], vv[1], tx[2], ty[2], u[2], vv[2],
                              clut_x(t0), clut_y(t0), poly_page(t1));
  } else {
    // Each vertex passes its own 24-bit colour here, so callers skip set_modulation for shaded
    // textured polygons.
    auto c24 = [&](int k) { return static_cast<int>(w(color_index(l, v[k])) & 0xFFFFFF); };
    gr_draw_shaded_textured_triangle(tx[0], ty[0], u[0], vv[0], c24(0), tx[1], ty[1], u[1], vv[1], c24(1), tx[2],
                                     ty[2], u[2], vv[2], c24(2), clut_x(t0), clut_y(t0), poly_page(t1),
                                     static_cast<int>((w0 >> 24) & 1));
  }
}

void triangle(uint8_t op) {
  const PolyLayout l = layout_of(op);
  // Done before the size and area tests, so a triangle that is not drawn still changes the page
  // for later primitives.
  if (l.textured) take_page(w(tex_index(l, 1)));
  int x[3], y[3];
  for (int k = 0; k < 3; ++k) {
    x[k] = sx(w(xy_index(l, k)));
    y[k] = sy(w(xy_index(l, k)));
  }
  static const int kAll[3] = {0, 1, 2};
  // Tested on the guest's own coordinates, before the HUD shift and the offset.
  if (!span_ok(x, y, kAll)) return;
  if (ws_anchor_addr == 0) ws_nw_hud_shift_vertices(x, y, 3);
  for (int k = 0; k < 3; ++k) {
    x[k] += draw_offset_x;
    y[k] += draw_offset_y;
  }
  if (draw_area_out_bbox(x, y, 3)) return;
  if (l.textured && !l.shaded) set_modulation(w(0));
  set_semi(w(0));
  draw_triangle(l, kAll, x, y);
}

// Screen quad laid out top-left, top-right, bottom-left, bottom-right.
inline bool ordered_rect(const int* x, const int* y) {
  // Compares edges for equality only, so a mirrored quad with its right side first passes as well.
  return x[2] == x[0] && x[3] == x[1] && y[1] == y[0] && y[3] == y[2];
}

void quad(uint8_t op) {
  const PolyLayout l = layout_of(op);
  if (l.textured) take_page(w(tex_index(l, 1)));
  int x[4], y[4];
  for (int k = 0; k < 4; ++k) {
    x[k] = sx(w(xy_index(l, k)));
    y[k] = sy(w(xy_index(l, k)));
  }
  static const int kA[3] = {0, 1, 2};
  // The second half shares the edge between vertices 1 and 2 with the first.
  static const int kB[3] = {2, 1, 3};
  // Both verdicts are taken before the widescreen steps move vertices, so stretching cannot make a
  // guest quad too large.
  const bool a_ok = span_ok(x, y, kA);
  const bool b_ok = span_ok(x, y, kB);
  if (!a_ok && !b_ok) return;
  const uint32_t w0 = w(0);

  if (!l.shaded && !l.textured && ordered_rect(x, y) && x[0] < x[1] && y[0] < y[2] && x[0] <= 0 &&
      x[1] >= ws_disp_w() && y[0] <= 0 && y[2] >= display_height()) {
    // Full-screen flat quad: one rectangle, widened across the margins.
    int x0 = x[0], width = x[1] - x[0];
    if (hud_shift_applies()) {
      int vl = 0;
      const bool vp = ws_local_viewport_layout(&vl, nullptr, nullptr, nullptr) != 0;
      // With a local viewport active, the quad is widened only if it spans that viewport from its
      // left edge.
      if (!vp || (x[0] <= vl && x[1] >= vl + ws_disp_w())) {
        x0 -= ws_nw_offset();
        width += 2 * ws_nw_offset();
      }
    }
    set_semi(w0);
    gr_draw_flat_rect(x0 + draw_offset_x, y[0] + draw_offset_y, width, y[2] - y[0], gpu_color15(w0));
    return;
  }
  if (l.textured && !l.shaded) {
    int a = 0;
    if (ws_tagged_anchor(&a))
      for (int k = 0; k < 4; ++k) x[k] = ws_squash_x(x[k], a);
  }
  if (l.textured) ws_auto_ui_transform_quad(x, y);
  // Shaded textured quads are left out of the backdrop stretch.
  if (!(l.shaded && l.textured) && ws_nw_backdrop && ws_mode == 2 && !gpu_ws_present_native_43())
    ws_nw_backdrop_stretch_quad(x, y);
  if (ws_anchor_addr == 0 && hud_shift_applies()) {
    int x_min = x[0], x_max = x[0];
    for (int k = 1; k < 4; ++k) {
      if (x[k] < x_min) x_min = x[k];
      if (x[k] > x_max) x_max = x[k];
    }
    // The whole quad moves by one shift found from its bounding box, so its shape is kept.
    const int s = ws_nw_hud_shift(x_min, x_max - x_min);
    for (int k = 0; k < 4; ++k) x[k] += s;
  }
  for (int k = 0; k < 4; ++k) {
    x[k] += draw_offset_x;
    y[k] += draw_offset_y;
  }
  if (draw_area_out_bbox(x, y, 4)) return;

  // Untextured shaded quads have stride 2, which puts the colours in words 0, 2, 4 and 6. The
  // coordinates already include the draw offset.
  if (l.shaded && !l.textured) gpu_shaded_quad_capture_note(x, y, w(0), w(2), w(4), w(6));
  if (l.textured && !l.shaded) set_modulation(w0);
  set_semi(w0);

  // Drawn as one rectangle, a semi-transparent quad has no shared diagonal on which pixels could
  // be blended twice. An empty box falls through to the triangles.
  if (!l.shaded && !l.textured && ((w0 >> 25) & 1) && ws_axis_aligned_quad(x, y)) {
    const WsQuadBox b = ws_quad_box(x, y);
    if (b.x_max > b.x_min && b.y_max > b.y_min) {
      gr_draw_flat_rect(b.x_min, b.y_min, b.x_max - b.x_min, b.y_max - b.y_min, gpu_color15(w0));
      return;
    }
  }
  if (l.textured && !l.shaded && ordered_rect(x, y)) {
    int u[4], v[4];
    for (int k = 0; k < 4; ++k) {
      u[k] = static_cast<int>(w(tex_index(l, k)) & 0xFF);
      v[k] = static_cast<int>((w(tex_index(l, k)) >> 8) & 0xFF);
    }
    const int width = x[1] > x[0] ? x[1] - x[0] : x[0] - x[1];
    const int height = y[2] > y[0] ? y[2] - y[0] : y[0] - y[2];
    // The texture must be axis-aligned too; a rotated or skewed mapping goes to the triangles.
    if (u[2] == u[0] && u[3] == u[1] && v[1] == v[0] && v[3] == v[2] && width != 0 && height != 0) {
      const bool left0 = x[0] < x[1];
      const bool top0 = y[0] < y[2];
      // Orders the texture by screen side, so mirroring survives: x = 100, 84 with u = 0, 16 gives
      // xm = 84, ul = 16 and ur = 0.
      const int ul = left0 ? u[0] : u[1], ur = left0 ? u[1] : u[0];
      const int vt = top0 ? v[0] : v[2], vb = top0 ? v[2] : v[0];
      const int xm = left0 ? x[0] : x[1], yt = top0 ? y[0] : y[2];
      const uint32_t t0 = w(tex_index(l, 0)), t1 = w(tex_index(l, 1));
      // One texel per pixel and unmirrored; a mirrored quad has a negative difference and takes
      // the scaled call.
      if (ur - ul == width && vb - vt == height)
        gr_draw_textured_rect(xm, yt, width, height, ul, vt, clut_x(t0), clut_y(t0), poly_page(t1));
      else
        gr_draw_textured_rect_scaled(xm, yt, width, height, ul, vt, ur, vb, clut_x(t0), clut_y(t0),
                                     poly_page(t1));
      return;
    }
  }
  if (a_ok) draw_triangle(l, kA, x, y);
  if (b_ok) draw_triangle(l, kB, x, y);
}

}  // namespace

// All four entry points decode the same way: quad() reads the kind from the opcode bits.
void gp0_exec_mono_quad() { quad(static_cast<uint8_t>(gp0_cmd_buf[0] >> 24)); }
void gp0_exec_shaded_quad() { quad(static_cast<uint8_t>(gp0_cmd_buf[0] >> 24)); }
void gp0_exec_textured_quad() { quad(static_cast<uint8_t>(gp0_cmd_buf[0] >> 24)); }
void gp0_exec_shaded_textured_quad() { quad(static_cast<uint8_t>(gp0_cmd_buf[0] >> 24)); }

// ---- Entry and dispatch ------------------------------------------------------------------------

void gp0_execute_command() {
  const uint32_t w0 = gp0_cmd_buf[0];
  const uint8_t op = static_cast<uint8_t>(w0 >> 24);
  ++gp0_opcode_count[op];
  // Recorded before dispatch, so the ring also holds a command that ends in gpu_fatal.
  gp0_ring_record(gp0_cmd_buf, gp0_words_needed);

  const uint32_t frame = frame_now();
  ws_bg_phase_note(op);
  if (op >= 0x20 && op <= 0x3F && !psx_ws_prim_is_tagged()) overhang_note(op, frame);

  if (op <= 0x01) {
    ++gp0_nop_count;
    return;
  }
  // Opcodes 03h-1Fh, E0h and E7h-FFh fall in none of these classes, though gp0_opcode_count has
  // counted them.
  if (op == 0x02)
    ++gp0_fill_count;
  else if (op >= 0x20 && op <= 0x7F) {
    ++gp0_draw_count;
    gpu_ws_census_record(op);
  }
  else if (op >= 0x80 && op <= 0xDF)
    ++gp0_copy_count;
  else if (op >= 0xE1 && op <= 0xE6)
    ++gp0_env_count;

  if (op == 0x02) {
    vram_fill();
  } else if ((op >= 0x03 && op <= 0x1E) || op == 0xE0 || (op >= 0xE7 && op <= 0xEF) || op == 0xFF) {
    // No operation.
  } else if (op >= 0x20 && op <= 0x3F) {
    if (!(op & 0x08))
      triangle(op);
    else if (op & 0x10)
      (op & 0x04) ? gp0_exec_shaded_textured_quad() : gp0_exec_shaded_quad();
    else
      (op & 0x04) ? gp0_exec_textured_quad() : gp0_exec_mono_quad();
  } else if (op >= 0x40 && op <= 0x47) {
    line(op);
  } else if (op >= 0x50 && op <= 0x57) {
    line(op);
  } else if (op >= 0x60 && op <= 0x63) {
    rect_variable_flat();
  } else if (op >= 0x64 && op <= 0x67) {
    rect_variable_textured();
  } else if (op >= 0x68 && op <= 0x7F) {
    rect_fixed(op);
  } else if (op >= 0x80 && op <= 0x9F) {
    vram_copy();
  } else if (op >= 0xA0 && op <= 0xBF) {
    vram_write_x = static_cast<uint16_t>(w(1) & 0x3FF);
    vram_write_y = static_cast<uint16_t>((w(1) >> 16) & 0x1FF);
    vram_write_w = size_w(w(2));
    vram_write_h = size_h(w(2));
    gpu_a0_history_open();
    vram_write_col = vram_write_row = 0;
    // Two pixels per word, rounded up: 3 x 3 is 9 pixels and needs 5 words.
    vram_write_remaining = (static_cast<uint32_t>(vram_write_w) * vram_write_h + 1) / 2;
    // From here on the port takes GP0 words as pixels, not commands.
    gp0_state = GP0_STATE_CPU_TO_VRAM;
  } else if (op >= 0xC0 && op <= 0xDF) {
    vram_read_x = static_cast<uint16_t>(w(1) & 0x3FF);
    vram_read_y = static_cast<uint16_t>((w(1) >> 16) & 0x1FF);
    vram_read_w = size_w(w(2));
    vram_read_h = size_h(w(2));
    gpu_c0_history_open();
    // Makes GPUREAD deliver pixels instead of the latch. gp0_state is not changed, so GP0 goes on
    // accepting commands during the readback.
    vram_read_active = 1;
    vram_read_col = vram_read_row = 0;
  } else if (op >= 0xE1 && op <= 0xE6) {
    environment(op, w0 & 0xFFFFFF);
  } else {
    // Reached by 1Fh, F0h-FEh and the polyline opcodes 48h-4Fh and 58h-5Fh, which are not meant to
    // arrive here.
    gpu_fatal("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, w0);
  }
}
