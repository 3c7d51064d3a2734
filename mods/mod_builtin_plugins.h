// The enhancement plugins compiled into the program: disc speed, fast
// loading, sub-pixel precision and a bezel image. Each is an activation
// callback only, turning its package's options and resources into calls of
// the front end's setters and the device switches at start-up.
//
// Each source registers its plugins from a static initialiser; the start-up
// calls the three registration functions as well, so the plugins are linked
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
}

void builtin_cd_speed_activate();
void builtin_fast_loading_activate();
void builtin_pgxp_activate();
void builtin_bezel_activate();

// True when the package's feature option reads exactly "true".
bool builtin_option_true(const char* package, const char* feature, const char* option);
// A count option: the whole text is a base-10 integer (leading white space
// and a sign accepted) above 0; else `fallback`.
unsigned builtin_count_or(const char* text, unsigned fallback);
