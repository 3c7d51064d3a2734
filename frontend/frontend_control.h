// The front end's control interface: flat C-callable setters through which
// mods, the built-in plugins and the debug server change presentation and
// pacing settings owned by the start-up and the host loop.
//
// Every setter validates its arguments: a rejected value leaves the stored
// setting unchanged, writes a "kestrovan: mod rejected ..." line on stderr and
// returns 0; an accepted one returns 1 (acceptance lines go to stdout).
//
// Frame interpolation and its blend, the renderer, the bezel path, load
// acceleration, disc speed and controller mode overrides are read once by the
// start-up right after plugin activation, so a plugin must set them from its
// activation. The other values act at once: the host loop reads them every
// vblank. Per-frame hooks are registered with mod_register_frame_hook
// (host/host_loop.h).
#pragma once
#include <cstdint>
#include <string>

#include "host/fast_forward.h"
#include "host/host_present.h"
#include "host/pad_sampling.h"
#include "host/smooth_60.h"

// Settings reached through this interface that no other module defines yet.
extern int32_t g_video_renderer;             // 0 software, 1 OpenGL, 2 Vulkan (default 1)
extern int32_t g_frame_interpolation_blend;  // 0 linear crossfade, 1 change-adaptive
extern std::string g_bezel_path;
extern int32_t g_mod_load_wall_multiplier;   // -1: not set
extern int32_t g_mod_load_release_frames;    // -1: not set
extern int32_t g_mod_disc_speed_divisor;     // -1: not set
extern int32_t g_mod_disc_instant_rate;      // -1: not set
extern int32_t g_mod_controller_mode_override[2];  // -1: not set; else 1 analog, 2 digital
// The game configuration path in use; empty when none.
extern std::string g_active_config_path;

extern "C" {
int psx_mod_set_fixed_display_aspect(unsigned num, unsigned den);
int psx_mod_set_adaptive_display_aspect(unsigned max_num, unsigned max_den);
// 0: uncapped; 60..1000: both frame periods 1000 / fps ms, vsync off unless 60.
int psx_mod_set_native_vblank_rate(unsigned fps);
// 0: the display's rate; 60..1000 presents per second. Selects OpenGL.
int psx_mod_set_frame_interpolation(unsigned fps);
int psx_mod_set_frame_interpolation_blend(unsigned blend);
int psx_mod_set_auto_skip_fmv(unsigned on);
// Keeps a copy of path and selects OpenGL.
int psx_mod_set_bezel_artwork(const char* path);
int psx_mod_set_load_acceleration(unsigned multiplier, unsigned release_frames);
// divisor 1..1024 (instant budget becomes -1), or divisor 0 with an instant
// budget of 1..256 sectors.
int psx_mod_set_disc_speed(unsigned divisor, unsigned instant_budget);
int psx_mod_set_controller_mode_override(unsigned player, unsigned mode);
int psx_mod_set_controller_presentation_policy(unsigned player, PadPolicyCallback policy, unsigned initial_mode,
                                               int flag);
int psx_smooth_60fps_set(int on);
// strength 0..1 replaces the stored one (any other value keeps it; stored in
// percent, as the renderer takes it); forwards to the renderer and returns
// the flag.
int psx_video_set_scanlines(int on, float strength);
int psx_video_get_scanlines(float* strength);
void psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide();
// Copies into every pointer given; config_path is "(null)" without a game
// configuration.
void debug_get_fmv_config(uint32_t* auto_skip, uint32_t* total_table, uint32_t* movie_id, uint32_t* no_xa_hold,
                          const char** config_path);
}

// The aspect range both aspect setters accept: 1..99 each side, from 4:3 up
// to 32:9.
bool frontend_aspect_in_range(unsigned num, unsigned den);
