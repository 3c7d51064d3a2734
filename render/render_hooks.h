// Calls the OpenGL renderer makes into the program around the console: the
// on-screen display, the rewind strip, the save-state menu, the screenshot
// request, the pacing marks and the netplay query.
//
// The renderer sits below the services and the host, so it never names them:
// each installs its own members at start-up (the host's through
// host_present_install_render_hooks, the state services' through
// psx_state_install_render_hooks). A null member means that service is
// absent and gives the idle answer: no picture, nothing to present, no
// screenshot request, no netplay. Each wrapper costs one test of a pointer;
// nothing here is virtual or a std::function.
#pragma once
#include <cstdint>
#include <cstdio>

// Fills *pixels, *width and *height with an overlay picture (0xAARRGGBB, the
// given size); 0 when there is none to draw.
using RenderOverlaySource = int (*)(const uint32_t** pixels, int* width, int* height);

struct RenderHooks {
  // --- On-screen display (host/) -------------------------------------------
  RenderOverlaySource osd_image;         // messages, top left
  RenderOverlaySource osd_volume_image;  // the volume bar, right edge
  int (*osd_needs_present)();            // non-zero while the OSD changes
  void (*osd_present_done)();            // a present with the OSD drawn ended
  // --- Rewind strip (host/) ------------------------------------------------
  RenderOverlaySource rewind_overlay_image;
  float (*rewind_slide)();  // 0..1, how far the strip has slid in
  // --- Save-state menu (state/) --------------------------------------------
  RenderOverlaySource savestate_menu_image;
  // --- Screenshot of the window (host/) ------------------------------------
  // Takes the pending request's path into buf (size bytes): 1 when one is due.
  int (*shot_take)(char* buf, int size);
  // Non-zero while a request waits: the next present draws and swaps even
  // when nothing on screen changed, so that a still picture is shot too.
  int (*shot_pending)();
  void (*shot_done)(int ok);
  // Writes an RGB image (rows top to bottom) as PNG: 1 on success.
  int (*png_write_rgb)(std::FILE* file, const uint8_t* rgb, int width, int height);
  // --- Pacing (host/) ------------------------------------------------------
  int (*vsync_owns_cadence)();  // non-zero: the swap paces, every frame is shown
  void (*latency_mark)(int mark);
  // --- Netplay (state/) ----------------------------------------------------
  int (*netplay_active)();
};

extern RenderHooks g_render_hooks;

inline int render_hook_osd_needs_present() {
  return g_render_hooks.osd_needs_present ? g_render_hooks.osd_needs_present() : 0;
}
inline void render_hook_osd_present_done() {
  if (g_render_hooks.osd_present_done) g_render_hooks.osd_present_done();
}
inline float render_hook_rewind_slide() { return g_render_hooks.rewind_slide ? g_render_hooks.rewind_slide() : 0.0f; }
inline int render_hook_shot_take(char* buf, int size) {
  return g_render_hooks.shot_take ? g_render_hooks.shot_take(buf, size) : 0;
}
inline int render_hook_shot_pending() { return g_render_hooks.shot_pending ? g_render_hooks.shot_pending() : 0; }
inline void render_hook_shot_done(int ok) {
  if (g_render_hooks.shot_done) g_render_hooks.shot_done(ok);
}
inline int render_hook_png_write_rgb(std::FILE* file, const uint8_t* rgb, int width, int height) {
  return g_render_hooks.png_write_rgb ? g_render_hooks.png_write_rgb(file, rgb, width, height) : 0;
}
inline int render_hook_vsync_owns_cadence() {
  return g_render_hooks.vsync_owns_cadence ? g_render_hooks.vsync_owns_cadence() : 0;
}
inline void render_hook_latency_mark(int mark) {
  if (g_render_hooks.latency_mark) g_render_hooks.latency_mark(mark);
}
inline int render_hook_netplay_active() {
  return g_render_hooks.netplay_active ? g_render_hooks.netplay_active() : 0;
}
