#include "host/savestate_reactions.h"

#include <cstdio>

#include "devices/mdec.h"
#include "disc/cdrom.h"
#include "disc/cdrom_speed.h"
#include "gpu/gpu.h"
#include "host/frame_pacer.h"
#include "host/host_audio_output.h"
#include "host/host_loop.h"
#include "host/host_osd.h"
#include "host/host_present.h"
#include "host/post_load_probe.h"
#include "host/savestate_menu.h"
#include "host/smooth_60.h"
#include "mods/mod_runtime.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_vk_renderer.h"
#include "state/savestate.h"
#include "state/state_hooks.h"

namespace {

void restage_renderers() {
  gl_renderer_restage_vram_after_savestate();
  vk_renderer_restage_vram_after_savestate();
  gl_renderer_invalidate_present();
}

}  // namespace

void psx_frontend_on_savestate_notify(int is_load, int slot, int ok) {
  if (!is_load && ok) psx_savestate_menu_note_slots_changed();
  if (is_load && ok) savestate_input_guard_arm();
  char text[48];
  std::snprintf(text, sizeof text, "%s slot %d",
                is_load ? (ok ? "Loaded" : "Load failed") : (ok ? "Saved" : "Save failed"), slot + 1);
  host_osd_push(text, 2000);
}

void psx_frontend_on_savestate_loaded() {
  // RAM now holds the state's bytes: the mod plan's executable writes first.
  mod_runtime_on_savestate_loaded();
  // The presenter shows the loaded picture at once, from fresh history.
  s_disabled_frame_presented = false;
  s_force_present_after_load = true;
  smooth_60_reset();
  s_frame_pacer.deadline = 0;
  host_loop_restart_fps_readout();
  // The audio pump counts guest cycles since its last run: from the state's
  // sample position, or afresh when the state has none.
  sdl_audio_after_state_load();
  gpu_depth24_on_savestate_loaded();
  depth24_cutover_reset(gpu_display_is_depth24() ? 1 : 0);
  restage_renderers();
  post_load_probe_arm();
}

void psx_frontend_on_rb_snap_loaded() {
  sdl_audio_after_state_load();
  gpu_depth24_on_savestate_loaded();
  s_d24_cutover_blank = 0;
  const int depth24 = gpu_display_is_depth24() ? 1 : 0;
  const int mdec_recent = mdec_recently_active(8) ? 1 : 0;
  if (depth24 || mdec_recent || cdrom_fmv_stream_pending() || cdrom_xa_stream_active()) {
    // A movie is involved: its cut-over starts over and the frame is shown.
    s_d24_saw_gap = 0;
    s_d24_prev_mdec = (depth24 || mdec_recent) ? 1 : 0;
    s_disabled_frame_presented = false;
    s_force_present_after_load = true;
  }
  restage_renderers();
}

void psx_frontend_install_state_hooks() {
  g_state_hooks.savestate_notify = psx_frontend_on_savestate_notify;
  g_state_hooks.savestate_loaded = psx_frontend_on_savestate_loaded;
  g_state_hooks.rb_snap_loaded = psx_frontend_on_rb_snap_loaded;
}
