#include "gpu/gpu_ws_native_wide.h"

#include "gpu/gpu.h"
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
