/*
 * Probes the refresh rate of the window's display, derives the frame period from it and tells the
 * presenter whether to wait for vsync. refresh_host_display_cadence drives this: it stores the
 * rate and the period, present_vsync_owns_cadence judges them together with the switch-off flags,
 * and apply_present_cadence pushes the outcome. Setting one of the flags pushes nothing by itself,
 * so apply_present_cadence has to run afterwards.
 */
#include "host/vsync_cadence.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>

#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/latency_ring.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_vk_renderer.h"
#include "state/diagnostic_hooks.h"
#include "state/psx_netplay.h"

double g_host_refresh_hz = 0.0;
// Differs from the unknown index -1, so a first probe without a window is still applied and
// reported.
int32_t g_host_refresh_display_idx = -2;
uint64_t g_host_refresh_last_probe_ms = 0;
int32_t g_video_vsync = 1;
int32_t g_present_vsync_disabled = 0;
int32_t g_netplay_vsync_forced_off = 0;
int32_t g_frame_interpolation = 0;

namespace {

uint64_t sdl_ticks_ms() { return SDL_GetTicks64(); }

int sdl_display_index() { return sdl_window ? SDL_GetWindowDisplayIndex(sdl_window) : -1; }

double sdl_refresh_hz(int idx) {
  SDL_DisplayMode mode{};
  if (idx < 0 || SDL_GetCurrentDisplayMode(idx, &mode) != 0) return 0.0;
  return mode.refresh_rate;
}

const HostDisplayProbe kSdlProbe = {sdl_ticks_ms, sdl_display_index, sdl_refresh_hz};
const HostDisplayProbe* s_probe = &kSdlProbe;

double guest_rate_hz() { return g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0; }

// Within 2 % of the guest rate.
bool panel_matches_guest(double hz) {
  // A guest period of 20 ms is 50 Hz, so panels from 49 to 51 Hz match.
  const double guest = guest_rate_hz();
  return guest > 0.0 && std::fabs(hz - guest) <= 0.02 * guest;
}

}  // namespace

void host_display_set_probe(const HostDisplayProbe* probe) { s_probe = probe ? probe : &kSdlProbe; }

int present_vsync_owns_cadence() {
  if (g_video_vsync == 0 || !(g_frame_period_ms > 0.0)) return 0;
  if (g_present_vsync_disabled || g_frame_interpolation || g_netplay_vsync_forced_off) return 0;
  if (psx_netplay_active()) return 0;
  // Written as negated comparisons so that a NaN is turned down along with zero and negative
  // values.
  if (!(g_host_refresh_hz > 0.0) || !(g_guest_frame_period_ms > 0.0)) return 0;
  return panel_matches_guest(g_host_refresh_hz) ? 1 : 0;
}

extern "C" int psx_present_vsync_owns_cadence() { return present_vsync_owns_cadence(); }

int present_effective_swap_interval() {
  if (g_netplay_vsync_forced_off) return 0;
  return present_vsync_owns_cadence() ? g_video_vsync : 0;
}

void apply_present_cadence() {
  const int interval = present_effective_swap_interval();
  if (g_gl_active) {
    gl_renderer_set_swap_interval(interval);
  } else if (g_vk_active) {
    vk_renderer_set_present_mode(interval);
  } else if (sdl_renderer) {
    // Any interval but 0 becomes 1, so adaptive vsync (-1) is plain vsync on this path.
    SDL_RenderSetVSync(sdl_renderer, interval != 0 ? 1 : 0);
  }
  latency_ring_set_present_mode(interval);
}

void refresh_host_display_cadence(int force, int unthrottled) {
  const uint64_t now = s_probe->ticks_ms();
  const int idx = s_probe->display_index();
  // `force` alone does not lift the one-second limit. A clock that reads earlier than the last
  // probe does not hold the probe back.
  if (!unthrottled && idx == g_host_refresh_display_idx && g_host_refresh_last_probe_ms != 0 &&
      now >= g_host_refresh_last_probe_ms && now - g_host_refresh_last_probe_ms < 1000) {
    return;
  }
  // 0 means "no probe yet" to the check above, so it must not be stored as a time.
  g_host_refresh_last_probe_ms = now != 0 ? now : 1;

  double hz = idx >= 0 ? s_probe->refresh_hz(idx) : 0.0;
  if (!(hz > 0.0)) hz = 0.0;
  // Compares with the rate last applied, not last probed, so slow drift adds up: from 60.00 Hz,
  // 60.04 is ignored and a later 60.08 is applied.
  if (idx == g_host_refresh_display_idx && (force & 1) == 0 && std::fabs(hz - g_host_refresh_hz) <= 0.05) return;

  g_host_refresh_display_idx = idx;
  g_host_refresh_hz = hz;
  // Starts again from the guest period, so moving off a matching panel drops the period taken from
  // it.
  g_frame_period_ms = g_guest_frame_period_ms;
  const double guest = guest_rate_hz();
  if (hz == 0.0) {
    std::fprintf(stderr, "kestrovan: host refresh unknown; keeping %.2f Hz pacing\n", guest);
  } else if (panel_matches_guest(hz)) {
    g_frame_period_ms = 1000.0 / hz;
    std::fprintf(stderr, "kestrovan: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", hz,
                 g_frame_period_ms);
  } else {
    std::fprintf(stderr, "kestrovan: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", hz,
                 guest);
  }
  std::fflush(stderr);
  // Comes last because the vsync decision reads the rate and the period stored above.
  apply_present_cadence();
}

void vsync_cadence_install_diagnostic_hooks() {
  g_diagnostic_hooks.present_slow_count = &g_present_slow_count;
  g_diagnostic_hooks.present_vsync_disabled = &g_present_vsync_disabled;
}
