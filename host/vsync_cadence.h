// The display cadence: the panel's refresh rate, the pacing period chosen
// from it, and whether the driver's vsync paces presentation.
#pragma once
#include <cstdint>

// Refresh rate of the window's display; 0 = unknown.
extern double g_host_refresh_hz;
// Display index of the last probe: -2 never probed, -1 unknown.
extern int32_t g_host_refresh_display_idx;
// Millisecond ticks of the last probe (a probe at tick 0 stores 1).
extern uint64_t g_host_refresh_last_probe_ms;
// Requested vsync: 1 on, 0 off, -1 adaptive (from the settings).
extern int32_t g_video_vsync;
// Set by the presenter after repeated slow presents.
extern int32_t g_present_vsync_disabled;
// Gives the freeze dump the presenter's slow-present count and the flag above
// (the start-up calls it).
void vsync_cadence_install_diagnostic_hooks();
// Netplay lockstep switched vsync off.
extern int32_t g_netplay_vsync_forced_off;
// GL frame interpolation selected.
extern int32_t g_frame_interpolation;

// 1 when driver vsync paces presentation: vsync requested, a positive
// period, no slow-present switch-off, no interpolation, no netplay, and a
// known panel within 2 % of the guest rate.
int present_vsync_owns_cadence();
// The same, for the OpenGL renderer.
extern "C" int psx_present_vsync_owns_cadence();
// The swap interval to request: 0 when netplay forced vsync off, else
// g_video_vsync when vsync owns the cadence, else 0.
int present_effective_swap_interval();
// Pushes the effective swap interval to the active presenter and the
// latency ring.
void apply_present_cadence();
// Probes the panel rate (at most once a second unless `unthrottled`, and at
// once when the window moved to another display) and recomputes
// g_frame_period_ms; bit 0 of `force` re-applies even when nothing changed.
// Changes of 0.05 Hz or less on the same display are ignored.
void refresh_host_display_cadence(int force, int unthrottled);

// The display probe the cadence reads. The real one asks SDL about the
// window's display; tests install their own. refresh_hz answers <= 0 when
// the rate is unknown.
struct HostDisplayProbe {
  uint64_t (*ticks_ms)();
  int (*display_index)();
  double (*refresh_hz)(int display_index);
};
// Installs `probe` (kept by pointer); null goes back to SDL.
void host_display_set_probe(const HostDisplayProbe* probe);
