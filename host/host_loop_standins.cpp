// Least forms: see host/host_loop_standins.h.
#include "host/host_loop_standins.h"

#include <SDL.h>

#include <cstdio>

#include "gpu/gpu.h"
#include "host/host_osd.h"
#include "mods/mod_runtime.h"
#include "state/savestate.h"

// Holds the shared globals and stub bodies the per-vblank callback links against, plus the working
// reactions to save states. The telemetry, probe, projection and rewind calls do nothing here, so
// nothing in them changes these starting values. The save-state hooks do act, by setting the input
// guard's ticks and the audio resync flag for other code to use.
int32_t g_ws_engaged = 0;
int32_t g_ws_projection_mode = -1;
int32_t g_video_aspect_num = 4;
int32_t g_video_aspect_den = 3;
uint64_t g_stack_frame_now = 0;
uint32_t g_stack_used_now_kb = 0;
uint32_t g_stack_used_max_kb = 0;
uint32_t g_stack_prof_seq = 0;
StackProfileSample g_stack_prof[512] = {};

void runtime_perf_diag_tick() {}
void post_load_probe_on_vblank(int, int) {}
void refresh_widescreen_projection() {}


int32_t savestate_menu_open = 0;
int32_t savestate_menu_slot = 0;
int32_t savestate_menu_open_key = 0;
int32_t savestate_menu_ignore_toggle_release = 0;

// Clears the open flag before passing the closed state on, and keeps the selected slot. A call
// with the menu closed changes nothing.
void savestate_menu_run_loop() {
  if (!savestate_menu_open) return;
  savestate_menu_open = 0;
  savestate_menu_open_key = 0;
  savestate_menu_ignore_toggle_release = 0;
  psx_savestate_menu_set_state(0, savestate_menu_slot);
}

void rewind_input_run_loop() {}

void psx_frontend_on_savestate_notify(int is_load, int slot, int ok) {
  char text[48];
  if (!is_load && ok) psx_savestate_menu_note_slots_changed();
  if (is_load && ok) {
    const uint32_t now = SDL_GetTicks();
    // Both limits are SDL millisecond ticks, set only by a successful load: at tick 1000 they
    // become 1090 and 1700.
    g_savestate_input_guard_min_until = now + 90;
    g_savestate_input_guard_max_until = now + 700;
  }
  std::snprintf(text, sizeof text, "%s slot %d",
                is_load ? (ok ? "Loaded" : "Load failed") : (ok ? "Saved" : "Save failed"), slot + 1);
  host_osd_push(text, 2000);
}

void psx_frontend_on_savestate_loaded() {
  // RAM now holds the state's bytes: the mod plan's executable writes first.
  mod_runtime_on_savestate_loaded();
  // The audio pump counts guest cycles since its last run; the clock jumped.
  g_audio_cycle_resync = 1;
  gpu_depth24_on_savestate_loaded();
}

void psx_frontend_on_rb_snap_loaded() { g_audio_cycle_resync = 1; }
