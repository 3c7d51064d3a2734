/*
 * Widens the 4:3 picture in mode 2 by turning the display registers and the configured aspect into
 * a side margin. The wide surface, the clip range and the HUD shift all take that margin from
 * ws_nw_offset, so they agree with each other. When a netplay peer shows only its own half of a
 * split screen, ws_local_viewport_layout makes that half the base of the sums instead of the whole
 * display. The queries recompute from shared GPU state on each call and cache nothing;
 * ws_nw_sync_target hands the resulting geometry and target to the render backend.
 */
#include "gpu/gpu_ws_native_wide.h"

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "render/gpu_render.h"

// Non-zero makes any 2D element count as HUD whatever its packet address; the tag test in
// ws_nw_hud_shift still applies.
int32_t ws_nw_hud_corners = 0;
uint32_t ws_nw_left_hud_packet_lo = 0;
uint32_t ws_nw_left_hud_packet_hi = 0;
// While this is 0 and ws_anchor_addr is set, tagged primitives are left out of the HUD shift.
int32_t ws_nw_hud_tag_rects = 0;
int32_t ws_local_viewport_cfg = 0;
int32_t ws_local_viewport_slot = 0;

namespace {

// The configured aspect is wider than 4:3.
inline bool wider_than_43() { return 3 * ws_cfg_num > 4 * ws_cfg_den; }

// Mode 2 and the frame drawn wide.
inline bool wide_frame() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

// The 4:3 display width from the CRTC registers: the horizontal display
// range in dot clocks of the selected resolution, rounded down to a
// multiple of 4, within 4 .. 640; the resolution's width when the range is
// empty.
int crtc_width() {
  static const int kWidth[4] = {256, 320, 512, 640};
  static const int kClocks[4] = {10, 8, 5, 4};
  const int base = hres2 ? 368 : kWidth[hres1 & 3];
  const int clocks = hres2 ? 7 : kClocks[hres1 & 3];
  if (h_display_x1 >= h_display_x2) return base;
  // Adding 2 before the mask picks the nearest multiple of 4: a quotient of 318 gives 320, 317
  // gives 316. Quotients 0 and 1 both come out as 0, hence the floor of 4 below.
  int w = (static_cast<int>(h_display_x2 - h_display_x1) / clocks + 2) & ~3;
  if (w == 0) w = 4;
  return w > 640 ? 640 : w;
}

// A split screen was seen within the last 8 frames.
inline bool split_recent() { return split_recent_left_age <= 8 && split_recent_right_age <= 8; }

// Overlap of the draw area with columns [x, x + w) and rows [y, y + h).
inline bool draw_area_overlaps(int x, int w, int y, int h) {
  // The draw area's right and bottom edges are inclusive while x + w and y + h are exclusive, so
  // sharing a single column or row already counts as overlap.
  return static_cast<int>(draw_area_right) >= x && static_cast<int>(draw_area_left) < x + w &&
         static_cast<int>(draw_area_bottom) >= y && static_cast<int>(draw_area_top) < y + h;
}

// Needs an exact match of the left edge with one of at most four remembered bases; *x is left
// untouched when there is none.
inline bool left_edge_is_fb_base(int* x) {
  const int left = static_cast<int>(draw_area_left);
  for (int i = 0; i < ws_fb_n && i < 4; ++i)
    if (ws_fb_base[i] == left) {
      *x = left;
      return true;
    }
  return false;
}

// The draw area is drawn into a wide surface: the local half's, the
// displayed framebuffer's or a remembered base's (whether or not the local
// viewport is configured).
bool draw_area_targets_wide(int* x) {
  // The first match wins and writes *x, so the local half takes precedence over the whole display.
  return ws_local_viewport_draw_target(x) || ws_display_viewport_draw_target(x) || left_edge_is_fb_base(x);
}

}  // namespace

int gpu_ws_present_native_43() {
  // A 0 here does not mean the frame is wide, so callers test the mode as well.
  if (ws_mode == 0) return 0;
  if (!ws_frame_is_game_content()) return 1;
  return ws_frame_shows_video();
}

int ws_native_wide_active() { return wide_frame() ? 1 : 0; }

int ws_local_viewport_layout(int* x, int* half_width, int* wide_width, int* margin) {
  if (!ws_local_viewport_cfg || ws_mode != 2 || !wider_than_43() || !split_recent()) return 0;
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const int w = info.width, h = info.height;
  if (info.disabled || info.depth24 || w <= 1 || (w & 1) || h == 0) return 0;
  const int half = w / 2;
  // Height times aspect, rounded to nearest. At 16:9 and 240 lines this is (3840 + 4) / 9 = 427; a
  // half of 160 then lacks 267 columns, which gives a margin of 133 and a wide width of 426. An
  // odd column is dropped so that both margins stay equal.
  const int wide = (ws_cfg_num * h + ws_cfg_den / 2) / ws_cfg_den;
  const int extra = (wide > half ? wide : half) - half;
  const int m = extra / 2;
  if (x) *x = info.display_x + (ws_local_viewport_slot ? half : 0);
  if (half_width) *half_width = half;
  if (wide_width) *wide_width = half + 2 * m;
  if (margin) *margin = m;
  // One missing column halves to a margin of 0, so at least two are needed for the layout to
  // apply.
  return extra > 1 ? 1 : 0;
}

int ws_disp_w() {
  int half = 0;
  if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr)) return half;
  return crtc_width();
}

int ws_disp_x() {
  int x = 0;
  return ws_local_viewport_layout(&x, nullptr, nullptr, nullptr) ? x : 0;
}

int ws_nw_offset() {
  const int32_t w = ws_cfg_num;
  const int32_t h = ws_cfg_den;
  if (ws_mode != 2 || 3 * w <= 4 * h || gpu_ws_present_native_43()) return 0;
  int margin = 0;
  if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &margin)) return margin;
  // Half of what the wide width, 3w / 4h times the display width, adds to it; the 4 * h term
  // rounds to nearest. At 16:9 and 640 pixels: (36 + 12 * 640) / 72 = 107.
  return (4 * h + (3 * w - 4 * h) * ws_disp_w()) / (8 * h);
}

int ws_nw_extra() { return 2 * ws_nw_offset(); }

int ws_nw_present_width() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const int w = info.width != 0 ? info.width : 320;
  if (ws_mode != 2 || !wider_than_43() || gpu_ws_present_native_43()) return w;
  int half = 0, margin = 0;
  if (ws_local_viewport_layout(nullptr, &half, nullptr, &margin)) return half + 2 * margin;
  return w + 2 * ws_nw_offset();
}

int ws_local_viewport_draw_target(int* x) {
  int vx = 0, half = 0;
  if (!ws_local_viewport_layout(&vx, &half, nullptr, nullptr)) return 0;
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  // The half limits only the columns; the rows are those of the whole display.
  if (!draw_area_overlaps(vx, half, info.display_y, info.height)) return 0;
  if (x) *x = vx;
  return 1;
}

int ws_display_viewport_draw_target(int* x) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  if (info.disabled || info.depth24 || info.width <= 0 || info.height <= 0) return 0;
  if (!draw_area_overlaps(info.display_x, info.width, info.display_y, info.height)) return 0;
  if (x) *x = info.display_x;
  return 1;
}

void ws_nw_sync_target() {
  if (wide_frame()) {
    const int offset = ws_nw_offset();
    int wide = 0;
    const int width =
        ws_local_viewport_layout(nullptr, nullptr, &wide, nullptr) ? wide : ws_disp_w() + 2 * offset;
    // The geometry is sent before a target is chosen, and also when no target is found afterwards.
    gr_wide_configure(width, offset);
    int x = 0;
    // With the local viewport configured, the full display is not accepted as a target, even while
    // the layout does not apply; a remembered base still is.
    if (ws_local_viewport_draw_target(&x) || (!ws_local_viewport_cfg && ws_display_viewport_draw_target(&x)) ||
        left_edge_is_fb_base(&x)) {
      gr_wide_set_target(x);
      return;
    }
  }
  gr_wide_disable_target();
}

void draw_area_host_x_bounds(int, int, int* left, int* right) {
  int l = static_cast<int>(draw_area_left);
  int r = static_cast<int>(draw_area_right);
  if (wide_frame()) {
    const int o = ws_nw_offset();
    int x = 0;
    if (o > 0 && draw_area_targets_wide(&x)) {
      int half = 0;
      int v;
      if (ws_local_viewport_layout(nullptr, &half, nullptr, nullptr)) {
        v = half;
      } else {
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        v = info.width != 0 ? info.width : 320;
      }
      // Inclusive right edge of the wide picture, taken before l moves left. With l = 0, v = 320
      // and o = 53 the range becomes -53 .. 372, which is 426 columns. The right edge is only ever
      // moved outwards.
      const int reach = l + v + o - 1;
      if (reach > r) r = reach;
      l -= o;
    }
  }
  *left = l;
  *right = r;
}

// Needs n of at least 1, since the first point is read unconditionally. A box that just touches an
// edge counts as inside; only the horizontal range is widened.
int draw_area_out_bbox(const int* x, const int* y, int n) {
  int x_min = x[0], x_max = x[0], y_min = y[0], y_max = y[0];
  for (int i = 1; i < n; ++i) {
    if (x[i] < x_min) x_min = x[i];
    if (x[i] > x_max) x_max = x[i];
    if (y[i] < y_min) y_min = y[i];
    if (y[i] > y_max) y_max = y[i];
  }
  int left, right;
  draw_area_host_x_bounds(x_min, x_max, &left, &right);
  return x_max < left || x_min > right || y_max < static_cast<int>(draw_area_top) ||
                 y_min > static_cast<int>(draw_area_bottom)
             ? 1
             : 0;
}

int ws_nw_hud_shift(int x, int width) {
  if (ws_mode != 2 || !wider_than_43() || gpu_ws_present_native_43()) return 0;
  const int o = ws_nw_offset();
  if (o <= 0) return 0;
  bool hud = ws_nw_hud_corners != 0;
  // An empty range (lo equal to hi) switches the address test off, and 0xFFFFFFFF stands for a
  // command without a source address.
  if (!hud && gp0_cmd_source_addr != 0xFFFFFFFFu && ws_nw_left_hud_packet_lo < ws_nw_left_hud_packet_hi) {
    // Dropping the segment bits lets cached and uncached mirrors of an address compare equal to
    // the stored physical range.
    const uint32_t a = gp0_cmd_source_addr & 0x1FFFFFFF;
    hud = a >= ws_nw_left_hud_packet_lo && a < ws_nw_left_hud_packet_hi;
  }
  if (!hud) return 0;
  if (ws_anchor_addr != 0 && !ws_nw_hud_tag_rects && psx_ws_prim_is_tagged()) return 0;
  int vx = 0, half = 0;
  int v;
  if (ws_local_viewport_layout(&vx, &half, nullptr, nullptr)) {
    v = half;
    // The thirds are those of the local half, so x is made relative to its left edge.
    x -= vx;
  } else {
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    v = info.width != 0 ? info.width : 320;
  }
  // Six times the element's centre, which avoids fractions when comparing with v / 3 and 2v / 3.
  // With v = 320 the limits are 640 and 1280: x = 16, width 64 gives 288 and moves left, x = 240
  // gives 1632 and moves right.
  const int c6 = 6 * x + 3 * width;
  if (c6 < 2 * v) return -o;
  if (c6 > 4 * v) return o;
  return 0;
}

void ws_nw_hud_shift_vertices(int* x, const int*, int n) {
  if (n <= 0) return;
  int x_min = x[0], x_max = x[0];
  for (int i = 1; i < n; ++i) {
    if (x[i] < x_min) x_min = x[i];
    if (x[i] > x_max) x_max = x[i];
  }
  // One shift for the whole polygon keeps its shape; shifting each vertex by its own third could
  // tear it apart.
  const int s = ws_nw_hud_shift(x_min, x_max - x_min);
  if (s == 0) return;
  for (int i = 0; i < n; ++i) x[i] += s;
}

void gpu_ws_set_nw_hud_corners(int on) { ws_nw_hud_corners = on != 0 ? 1 : 0; }

void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
  ws_nw_left_hud_packet_lo = lo & 0x1FFFFFFF;
  ws_nw_left_hud_packet_hi = hi & 0x1FFFFFFF;
}

int gpu_ws_set_nw_hud_tag_rects(int on) {
  ws_nw_hud_tag_rects = on != 0 ? 1 : 0;
  return ws_nw_hud_tag_rects;
}

void gpu_ws_set_netplay_local_viewport(int on, int local_slot) {
  ws_local_viewport_cfg = on != 0 ? 1 : 0;
  // Any slot other than 1 selects the left half.
  ws_local_viewport_slot = local_slot == 1 ? 1 : 0;
  ws_nw_sync_target();
}

int gpu_ws_netplay_local_viewport_width() {
  int wide = 0;
  return ws_local_viewport_layout(nullptr, nullptr, &wide, nullptr) ? wide : 0;
}

int gpu_ws_netplay_local_viewport_base_x() {
  int x = 0;
  return ws_local_viewport_layout(&x, nullptr, nullptr, nullptr) ? x : 0;
}
