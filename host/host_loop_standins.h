// Least forms of the host-loop services the per-vblank callback calls that
// are not built yet: the runtime
// telemetry and its stack profile, the save-state menu and
// rewind loops. Each service replaces its part of
// this header and of host/host_loop_standins.cpp when it is built.
#pragma once
#include "host/pad_sampling.h"
#include <cstdint>

// The presentation is built: host/host_present.h (g_video_scale,
// g_logical_w, host_present_frame, the rings and the screenshot handshake).
#include "host/host_present.h"

// The netplay admission barrier is built: host/netplay_admission.h.
#include "host/netplay_admission.h"

// Runtime telemetry and the post-load probe. Least form: no diagnostics.
void runtime_perf_diag_tick();
void post_load_probe_on_vblank(int turbo, int presented);
// Re-derives the widescreen projection from the display aspect.
void refresh_widescreen_projection();
extern int32_t g_ws_engaged;          // 1: widescreen projection engaged
extern int32_t g_ws_projection_mode;  // -1 = not derived yet
extern int32_t g_video_aspect_num;    // display aspect, default 4:3
extern int32_t g_video_aspect_den;
// The stack profile: the current sample, its maximum, and every 128th
// vblank a pair in the 512-entry ring.
struct StackProfileSample {
  uint32_t frame;
  uint32_t used_kb;
};
extern uint64_t g_stack_frame_now;
extern uint32_t g_stack_used_now_kb;
extern uint32_t g_stack_used_max_kb;
extern uint32_t g_stack_prof_seq;
extern StackProfileSample g_stack_prof[512];

// The latency ring is built: host/latency_ring.h.
#include "host/latency_ring.h"

// The save-state menu's state and its modal loop, and the rewind loop.
extern int32_t savestate_menu_open;
extern int32_t savestate_menu_slot;
extern int32_t savestate_menu_open_key;
extern int32_t savestate_menu_ignore_toggle_release;
// The input guard's tick values are in host/pad_sampling.h.
// Least form: the menu is not built, so the loop closes it at once.
void savestate_menu_run_loop();
// Runs while the rewind overlay is open (never, as rewind is not built).
void rewind_input_run_loop();

// The audio output (sdl_audio_pump, sdl_audio_pump_count) is built.
#include "host/host_audio_output.h"

// The front end's reactions to save states. Least form: the on-screen
// message, the menu's slot list, the input guard, the audio pump's resync,
// the 24-bit display hold and, first after a load, the mod runtime's
// executable writes; presentation and renderer refresh after a load are not
// built.
// After every finished save or load: is_load 0/1, the slot (0..11), ok.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
// After a state was loaded into the machine.
void psx_frontend_on_savestate_loaded();
// After a self-check reload: the guest clock jumped back.
void psx_frontend_on_rb_snap_loaded();
