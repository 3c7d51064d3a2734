/*
 * Checks requests from mods and plugins and stores the accepted ones in global settings that the
 * start-up and the host loop read. In the psx_mod_ setters the range check comes before the first
 * write, so a refused call leaves no half-applied state. Some settings are shared between setters:
 * frame interpolation and bezel artwork both select the renderer, while interpolation and the
 * native VBlank rate both write vsync, so the later call wins. Scanlines and native-wide also pass
 * the change on at once, to the renderer and the projection.
 */
#include "frontend/frontend_control.h"

#include <cmath>
#include <cstdio>

#include "host/frame_pacer.h"
#include "host/host_loop.h"
#include "host/ws_projection.h"
#include "host/host_present.h"
#include "host/vsync_cadence.h"
#include "render/gpu_gl_renderer.h"

int32_t g_video_renderer = 1;
int32_t g_frame_interpolation_blend = 0;
std::string g_bezel_path;
// Zero is an accepted value for the multiplier, the release frames and the divisor, so "not set"
// needs a value outside the unsigned range the setters take.
int32_t g_mod_load_wall_multiplier = -1;
int32_t g_mod_load_release_frames = -1;
int32_t g_mod_disc_speed_divisor = -1;
int32_t g_mod_disc_instant_rate = -1;
int32_t g_mod_controller_mode_override[2] = {-1, -1};
std::string g_active_config_path;

namespace {
// Flushing makes the line appear at once even when stdout is a pipe or a file and therefore
// buffered.
void out_line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}
}  // namespace

// Cross-multiplying compares the ratios exactly, without division. For 16:9, 48 is not below 36
// and 288 is not below 144, so it passes; 5:4 fails because 15 is below 16. The side limits come
// first, which rules out zero and keeps the products small enough not to wrap.
bool frontend_aspect_in_range(unsigned num, unsigned den) {
  if (den < 1 || den > 99 || num < 1 || num > 99) return false;
  if (num * 3u < den * 4u) return false;  // narrower than 4:3
  if (den * 32u < num * 9u) return false;  // wider than 32:9
  return true;
}

extern "C" {

int psx_mod_set_fixed_display_aspect(unsigned num, unsigned den) {
  if (!frontend_aspect_in_range(num, den)) {
    std::fprintf(stderr, "kestrovan: mod rejected invalid display aspect %u:%u\n", num, den);
    return 0;
  }
  g_video_aspect_num = static_cast<int32_t>(num);
  g_video_aspect_den = static_cast<int32_t>(den);
  // Turning the adaptive view off lets the fixed aspect stand; the adaptive limits stay stored but
  // a later adaptive call overwrites them.
  g_ws_adaptive_view = 0;
  std::printf("kestrovan: mod selected fixed display aspect %u:%u\n", num, den);
  std::fflush(stdout);
  return 1;
}

// Only the upper limit is set here. The current aspect is kept as the starting one, so a fixed
// aspect chosen just before becomes the initial view, whereas a fixed call made afterwards
// switches adaptive mode off again.
int psx_mod_set_adaptive_display_aspect(unsigned max_num, unsigned max_den) {
  if (!frontend_aspect_in_range(max_num, max_den)) {
    std::fprintf(stderr, "kestrovan: mod rejected invalid adaptive display aspect %u:%u\n", max_num, max_den);
    return 0;
  }
  g_ws_adaptive_max_num = static_cast<int32_t>(max_num);
  g_ws_adaptive_max_den = static_cast<int32_t>(max_den);
  g_ws_adaptive_view = 1;
  std::printf("kestrovan: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
              g_video_aspect_num, g_video_aspect_den, max_num, max_den);
  std::fflush(stdout);
  return 1;
}

int psx_mod_set_native_vblank_rate(unsigned fps) {
  if (fps != 0 && (fps < 60 || fps > 1000)) {
    std::fprintf(stderr, "kestrovan: mod rejected invalid native VBlank rate %u FPS\n", fps);
    return 0;
  }
  // Handled apart because the division below would otherwise yield an infinite period; a period of
  // 0.0 stands for uncapped.
  if (fps == 0) {
    g_frame_period_ms = 0.0;
    g_guest_frame_period_ms = 0.0;
    g_video_vsync = 0;
    out_line("kestrovan: mod selected uncapped native guest VBlank pacing\n");
    return 1;
  }
  const double period = 1000.0 / static_cast<double>(fps);
  g_frame_period_ms = period;
  g_guest_frame_period_ms = period;
  // At 120 the period is 8.3333 ms and vsync goes off. At 60 it is 16.6667 ms and vsync keeps its
  // current value, so going back to 60 does not restore a vsync that an earlier call turned off.
  if (fps != 60) g_video_vsync = 0;
  std::printf("kestrovan: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps, period);
  std::fflush(stdout);
  return 1;
}

// Zero does not switch interpolation off: the flag is set for every accepted rate, and 0.0 is
// stored to mean the display's rate. The frame periods are left alone, which is what keeps guest
// timing unchanged.
int psx_mod_set_frame_interpolation(unsigned fps) {
  if (fps != 0 && (fps < 60 || fps > 1000)) {
    std::fprintf(stderr, "kestrovan: mod rejected invalid interpolated frame rate %u FPS\n", fps);
    return 0;
  }
  g_video_renderer = 1;
  g_video_vsync = 0;
  g_frame_interpolation = 1;
  g_frame_interpolation_fps = static_cast<double>(fps);
  if (fps == 0)
    out_line(
        "kestrovan: mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
        "motion vectors)\n");
  else {
    std::printf(
        "kestrovan: mod selected presentation-only temporal blending at %u presents/s; guest timing remains stock (no "
        "motion vectors)\n",
        fps);
    std::fflush(stdout);
  }
  return 1;
}

// Chooses only how frames are mixed; interpolation itself is enabled by
// psx_mod_set_frame_interpolation.
int psx_mod_set_frame_interpolation_blend(unsigned blend) {
  if (blend > 1) {
    std::fprintf(stderr, "kestrovan: mod rejected invalid frame-interpolation blend %u\n", blend);
    return 0;
  }
  g_frame_interpolation_blend = static_cast<int32_t>(blend);
  std::printf("kestrovan: frame-interpolation blend = %s\n", blend == 0 ? "linear crossfade" : "motion-adaptive clarity");
  std::fflush(stdout);
  return 1;
}

int psx_mod_set_auto_skip_fmv(unsigned on) {
  if (on > 1) {
    // The cast shows a caller's -1, which arrives as a huge unsigned value, as -1 in the message.
    std::fprintf(stderr, "kestrovan: mod rejected invalid auto-skip-FMV value %d\n", static_cast<int>(on));
    return 0;
  }
  g_auto_skip_fmv = static_cast<int32_t>(on);
  std::printf("kestrovan: mod %s automatic FMV skipping\n", on ? "enabled" : "disabled");
  std::fflush(stdout);
  return 1;
}

// The file is not opened here, so acceptance says nothing about whether the artwork exists.
int psx_mod_set_bezel_artwork(const char* path) {
  if (!path || !*path) {
    std::fprintf(stderr, "kestrovan: mod rejected empty bezel artwork path\n");
    return 0;
  }
  g_bezel_path = path;
  g_video_renderer = 1;
  std::printf("kestrovan: mod selected bezel artwork %s\n", path);
  std::fflush(stdout);
  return 1;
}

// Both limits are inclusive and tested together, so one bad argument keeps the other from being
// stored too.
int psx_mod_set_load_acceleration(unsigned multiplier, unsigned release_frames) {
  if (multiplier > 1024 || release_frames > 60) {
    std::fprintf(stderr, "kestrovan: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                 release_frames);
    return 0;
  }
  g_mod_load_wall_multiplier = static_cast<int32_t>(multiplier);
  g_mod_load_release_frames = static_cast<int32_t>(release_frames);
  return 1;
}

// The divisor picks the mode. (4, 0) stores 4 and -1; (4, 999) does the same, since the budget is
// ignored when dividing; (0, 16) stores 0 and 16; (0, 0) names neither mode and is refused.
int psx_mod_set_disc_speed(unsigned divisor, unsigned instant_budget) {
  const bool divided = divisor >= 1 && divisor <= 1024;
  const bool instant = divisor == 0 && instant_budget >= 1 && instant_budget <= 256;
  if (!divided && !instant) {
    std::fprintf(stderr, "kestrovan: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                 instant_budget);
    return 0;
  }
  g_mod_disc_speed_divisor = static_cast<int32_t>(divisor);
  g_mod_disc_instant_rate = divided ? -1 : static_cast<int32_t>(instant_budget);
  return 1;
}

int psx_mod_set_controller_mode_override(unsigned player, unsigned mode) {
  // Players count from 0, and this test also guards the array index below.
  if (player > 1 || (mode != 1 && mode != 2)) {
    std::fprintf(stderr, "kestrovan: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
    return 0;
  }
  g_mod_controller_mode_override[player] = static_cast<int32_t>(mode);
  return 1;
}

int psx_mod_set_controller_presentation_policy(unsigned player, PadPolicyCallback policy, unsigned initial_mode,
                                               int flag) {
  if (player > 1 || !policy || (initial_mode != 1 && initial_mode != 2)) {
    std::fprintf(stderr, "kestrovan: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                 player, initial_mode);
    return 0;
  }
  // The callback pointer is kept for later use, so the function must stay loaded after this call
  // returns. A null policy is refused, so this setter can replace a policy but not remove one.
  g_mod_controller_policy[player] = PadPolicy{policy, static_cast<int32_t>(initial_mode), flag ? 1 : 0};
  return 1;
}

int psx_smooth_60fps_set(int on) {
  g_smooth_60fps = on ? 1 : 0;
  return g_smooth_60fps;
}

// A strength outside 0..1, NaN included, keeps the stored one, so passing -1 changes only the
// flag. The renderer receives both values on every call.
int psx_video_set_scanlines(int on, float strength) {
  g_video_scanlines = on ? 1 : 0;
  if (strength >= 0.0f && strength <= 1.0f) g_video_scanline_strength = strength;
  gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
  return g_video_scanlines;
}

int psx_video_get_scanlines(float* strength) {
  if (strength) *strength = g_video_scanline_strength;
  return g_video_scanlines;
}

// The refresh comes after both writes so that it runs with the new settings in place.
void psx_ws_set_native_wide(int on) {
  g_ws_projection_mode = -1;
  g_ws_native_wide = on ? 1 : 0;
  refresh_widescreen_projection();
}

int psx_ws_get_native_wide() { return g_ws_native_wide; }

// Null pointers are skipped, so a caller can ask for single values. The returned text belongs to
// g_active_config_path or is a literal: it must not be freed, and it may dangle once that string
// is changed.
void debug_get_fmv_config(uint32_t* auto_skip, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path) {
  if (auto_skip) *auto_skip = static_cast<uint32_t>(g_auto_skip_fmv);
  if (total_table) *total_table = g_fmv_skip_total_table;
  if (movie_id) *movie_id = g_fmv_skip_movie_id;
  if (no_xa_hold) *no_xa_hold = static_cast<uint32_t>(g_fmv_skip_no_xa);
  if (config_path) *config_path = g_active_config_path.empty() ? "(null)" : g_active_config_path.c_str();
}

}  // extern "C"
