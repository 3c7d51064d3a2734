// Netplay admission glue: the per-vblank barrier a netplay session admits
// frames through, local pad capture, hold-last-frame presentation while the
// simulation waits or replays, present-gap timing, the local split-screen
// viewport aspect and the switch to a CPU-authoritative software GPU.
//
// With the netplay-off interface none of this runs during play: the host
// loop enters the barrier only while psx_netplay_active() reports a session.
//
// Environment: PSX_NETPLAY_TIMING (set, not starting with "0") collects the
// guest/admission times and present gaps the FPS readout reports.
//
// Main thread only.
#pragma once
#include <cstdint>

struct PsxNetPad;

// Waits until the netplay layer admits this frame. `slot_or_word` -1 (both
// callers) captures the local pad from the host devices. Returns on
// admission or a requested lobby return; a time-out (load barrier 90,000 ms,
// link 90,000 ms, admission 20,000 ms), a peer disconnect, a failed state
// load, a window close or Escape end the program through the ordered
// shutdown with exit code 0.
void netplay_barrier_admit(int slot_or_word);

// The local pad of `player` (0 or 1) from its keyboard or controller into
// `pad`, through the slot policy of `port`. 0 (pad left neutral) when the
// player has no input source, else 1 with valid set.
int capture_pad_slot_exclusive(int player, PsxNetPad* pad, int port);

// 1 while START is held by `player` (0 or 1): a keyboard player's Start
// binding, a controller player's Start button. 0 for a player above 1 or
// one without an input source.
int netplay_sdl_start_held(int player);

// Notes a present for the timing report (in netplay with timing on only):
// the gap since the previous present, at most 128 gaps.
void netplay_note_present();

// Re-presents the last frame, at most once per netplay_hold_interval_ms();
// 1 when it presented.
int netplay_hold_last_present_tick();
// clamp(g_frame_period_ms + 0.5 truncated, 8, 33) ms.
uint32_t netplay_hold_interval_ms();

// While re-simulating: 1 to present this vblank live, 0 to hold the last
// frame. Raises the presented watermark.
int netplay_resim_present_live();

// The timing part of the once-per-second FPS readout: with timing on and at
// least one counted netplay frame, prints the "[FPS] ... present_gap_p95"
// line and starts a new window. 1 when it printed (the caller then leaves out
// its own line).
int netplay_timing_report(double game_fps, uint64_t vblanks);
// 95th-percentile gap of `n` gaps (sorted in place): index (n-1)*95/100.
uint32_t netplay_gap_p95(uint32_t* gaps, uint32_t n);

// The configured split-screen viewport aspect, when `enable` is set and the
// local viewport is configured; otherwise the widescreen engine is told
// there is no local viewport.
void apply_netplay_local_viewport_aspect(int enable);

// Makes the software rasteriser authoritative over VRAM so both peers
// compute identical frames (OpenGL dual raster, or the SDL software path).
extern "C" void psx_frontend_netplay_force_sw_gpu();
// Netplay presentation: OpenGL presents while the software renderer is
// authoritative (dual raster); the simulation runs at scale 1. Set by the
// start-up's renderer choice and by the switch above.
extern int32_t s_netplay_gl_present;
extern int32_t s_netplay_sim_native_scale;
// The game configuration's split-screen wish, pushed by the start-up.
extern bool g_netplay_local_viewport;
extern int32_t g_netplay_local_viewport_aspect;  // 0 none, 1 16:9, 2 21:9, 3 adaptive
// The presenter's view of that switch.
int netplay_sw_gpu_locked();
int netplay_sim_native_scale();

// Tests: forget the hold, timing and presentation state.
void netplay_admission_reset_for_test();
