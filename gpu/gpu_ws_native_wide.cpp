#include "gpu/gpu_ws_native_wide.h"

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "render/gpu_render.h"

int32_t ws_nw_hud_corners = 0;
uint32_t ws_nw_left_hud_packet_lo = 0;
uint32_t ws_nw_left_hud_packet_hi = 0;
int32_t ws_nw_hud_tag_rects = 0;
int32_t ws_local_viewport_cfg = 0;
int32_t ws_local_viewport_slot = 0;

int gpu_ws_present_native_43() {
  if (ws_mode == 0) return 0;
  if (!ws_frame_is_game_content()) return 1;
  return ws_frame_shows_video();
}

int ws_native_wide_active() { return ws_mode == 2 && !gpu_ws_present_native_43() ? 1 : 0; }

int ws_disp_w() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  return info.width != 0 ? static_cast<int>(info.width) : 320;
}

int ws_disp_x() { return 0; }

int ws_local_viewport_layout(int*, int*, int*, int*) { return 0; }

int ws_nw_offset() {
  const int32_t w = ws_cfg_num;
  const int32_t h = ws_cfg_den;
  if (ws_mode != 2 || 3 * w <= 4 * h || gpu_ws_present_native_43()) return 0;
  int margin = 0;
  if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &margin)) return margin;
  return (4 * h + (3 * w - 4 * h) * ws_disp_w()) / (8 * h);
}

int ws_nw_extra() { return 2 * ws_nw_offset(); }

void ws_nw_sync_target() { gr_wide_disable_target(); }

int ws_nw_hud_shift(int, int) { return 0; }

void ws_nw_hud_shift_vertices(int*, const int*, int) {}

void draw_area_host_x_bounds(int, int, int* left, int* right) {
  *left = static_cast<int>(draw_area_left);
  *right = static_cast<int>(draw_area_right);
}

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

int ws_local_viewport_draw_target(int*) { return 0; }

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
  ws_local_viewport_slot = local_slot == 1 ? 1 : 0;
  ws_nw_sync_target();
}
