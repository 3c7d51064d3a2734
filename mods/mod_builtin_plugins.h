// The enhancement plugins compiled into the program: disc speed, fast
// loading, sub-pixel precision, a bezel image, widescreen and frame
// interpolation. Each is an activation
// callback only, turning its package's options and resources into calls of
// the front end's setters and the device switches at start-up.
//
// Each source registers its plugins from a static initialiser; the start-up
// calls the registration functions as well, so the plugins are linked
// into the program whatever the linker keeps (a second registration is
// refused and changes nothing).
#pragma once

extern "C" {
// "psx.fast-loading", then "psx.cd-speed".
void psx_register_builtin_speed_plugins();
// "psx.pgxp".
void psx_register_builtin_pgxp_plugin();
// "psx.bezel".
void psx_register_builtin_bezel_plugin();
// "psx.widescreen".
void psx_register_builtin_widescreen_plugin();
// "psx.frame-interpolation".
void psx_register_builtin_interpolation_plugin();
}

// The front end's setters that the plugins call: display (widescreen, frame
// interpolation, bezel) and pacing (disc speed, fast loading). The front end
// owns them and installs them at start-up, before plugin activation; a plugin
// whose setter is not installed skips that call.
struct BuiltinDisplaySetters {
  int (*fixed_aspect)(unsigned num, unsigned den) = nullptr;
  int (*adaptive_aspect)(unsigned max_num, unsigned max_den) = nullptr;
  void (*native_wide)(int on) = nullptr;
  int (*frame_interpolation)(unsigned fps) = nullptr;
  int (*frame_interpolation_blend)(unsigned blend) = nullptr;
  int (*bezel_artwork)(const char* path) = nullptr;
  int (*load_acceleration)(unsigned multiplier, unsigned release_frames) = nullptr;
  int (*disc_speed)(unsigned divisor, unsigned instant_budget) = nullptr;
};
void builtin_display_setters_install(const BuiltinDisplaySetters& setters);
const BuiltinDisplaySetters& builtin_display_setters();

void builtin_cd_speed_activate();
void builtin_fast_loading_activate();
void builtin_pgxp_activate();
void builtin_bezel_activate();
void builtin_widescreen_activate();
void builtin_interpolation_activate();

// True when the package's feature option reads exactly "true".
bool builtin_option_true(const char* package, const char* feature, const char* option);
// A count option: the whole text is a base-10 integer (leading white space
// and a sign accepted) above 0; else `fallback`.
unsigned builtin_count_or(const char* text, unsigned fallback);
