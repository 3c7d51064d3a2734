/*
 * Derives the widescreen mode from the display aspect and hands it to the GTE and the widescreen
 * engine. The mode and aspect last applied are kept, so a repeated call with nothing new ends
 * early.
 */
#include "host/ws_projection.h"

#include "devices/gte.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "host/host_present.h"
#include "host/netplay_admission.h"
#include "state/psx_netplay.h"

int32_t g_ws_engaged = 1;
// Equals no real mode, so the first engaged call applies the projection even at 4:3.
int32_t g_ws_projection_mode = -1;
int32_t g_ws_projection_num = 4;
int32_t g_ws_projection_den = 3;
int32_t g_video_aspect_num = 4;
int32_t g_video_aspect_den = 3;
int32_t g_ws_hud_sprt = 0;
uint32_t g_ws_anchor_addr = 0;

namespace {
WsProjectionObserver s_observer = nullptr;
}  // namespace

void refresh_widescreen_projection() {
  if (!g_ws_engaged) return;
  const int32_t num = g_video_aspect_num;
  const int32_t den = g_video_aspect_den;
  // Cross-multiplied in 64 bits: 8:6 counts as 4:3 (24 on both sides) and large values cannot
  // overflow.
  const bool four_three = int64_t(num) * 3 == int64_t(den) * 4;
  // A split-screen frame in a local netplay viewport is drawn wide.
  const bool native_wide =
      (g_netplay_local_viewport && psx_netplay_active() && gpu_last_frame_vertical_split_screen()) || g_ws_native_wide;
  const int32_t mode = four_three ? 0 : native_wide ? 2 : 1;
  // The HUD settings are not compared; a change to them alone goes out with the next mode or
  // aspect change.
  if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den) return;
  g_ws_projection_mode = mode;
  g_ws_projection_num = num;
  g_ws_projection_den = den;
  // Only the squash mode narrows X in the GTE; native-wide leaves it alone.
  const int gte_num = mode == 1 ? num : 4;
  const int gte_den = mode == 1 ? den : 3;
  gte_set_display_aspect(gte_num, gte_den);
  // The engine gets the real aspect in each mode: native-wide 16:9 sends 16:9 here but 4:3 to the
  // GTE.
  gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt, mode);
  if (s_observer) s_observer(gte_num, gte_den, num, den, mode);
}

void ws_projection_set_observer_for_test(WsProjectionObserver observer) { s_observer = observer; }
