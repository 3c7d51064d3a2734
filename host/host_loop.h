// The per-vblank host callback: one call is one host frame. The GPU's
// vblank tick calls sdl_vblank_present synchronously on the main thread,
// deep inside guest code; it drains SDL events and dispatches hotkeys,
// samples the pads, drives rumble, pumps audio, paces, presents and returns
// into the guest. It also owns the normal exit: a window close ends the
// process with code 0 from inside the callback.
//
// Main thread only.
#pragma once
#include <cstdint>

#include "core/frame_counter.h"

struct SDL_Window;
struct SDL_Renderer;
union SDL_Event;
typedef struct _SDL_GameController SDL_GameController;

// Set by the post-load probe while it wants the execution core's extra
// counters (the scheduler then counts its runs in g_plp_svc_calls).
extern int32_t g_plp_cycle_diag;

// SDL objects and settings the start-up pushes into the host loop.
extern SDL_Window* sdl_window;      // null: no window
extern SDL_Renderer* sdl_renderer;  // SDL 2D renderer, null with OpenGL
extern int32_t g_gl_active;         // the OpenGL renderer presents
extern int32_t g_vk_active;         // the Vulkan placeholder presents
extern int32_t g_low_latency_input;  // default 1: sample the pads again after pacing
extern int32_t g_fullscreen;         // 2: real fullscreen, else desktop fullscreen
extern int32_t g_video_scanlines;
extern float g_video_scanline_strength;  // 0..1, the dark band's depth
extern double g_frame_interpolation_fps;  // display rate of GL interpolation, < 1 = none
extern int32_t g_ws_adaptive_view;       // follow the window's aspect
extern int32_t g_ws_adaptive_max_num;    // widest adaptive aspect, default 16:9
extern int32_t g_ws_adaptive_max_den;

// What one body call reports to the wrapper.
struct VblankBodyResult {
  int netplay_active;   // netplay ran after the event stage
  int present_skipped;  // headless, or a present divisor skipped this vblank
  int admission_slot;   // always -1
  int presented;        // the presentation step ran (a blank display included)
};

// The registered vblank callback.
void sdl_vblank_present();
// One host frame's work; fills `out` when given.
void sdl_vblank_present_body(VblankBodyResult* out);
// What the last body call reported.
VblankBodyResult sdl_vblank_last_result();

// Appends a per-frame hook, run in registration order after pacing (a null
// hook is ignored).
void mod_register_frame_hook(void (*hook)());

// Ends the process with `code` through the exit hook (std::exit unless a
// test installed one; a hook that returns is followed by std::exit).
[[noreturn]] void host_exit_process(int code);
void host_loop_set_exit_hook(void (*hook)(int code));
// Records origin as the exit origin, runs the ordered shutdown and exits
// with code 0 (the way every clean exit of the host loop leaves).
[[noreturn]] void host_exit_program(const char* origin);
// Once a stop signal (SIGINT, SIGTERM, SIGHUP) has arrived, ends the program
// as host_exit_program("stop_signal") does; otherwise returns at once. The
// per-vblank callback, the modal loops, the device scheduler (a guest that
// never reaches a vblank) and the dialogs call it.
void host_honour_stop_request();
// Controller hot-plug: an added controller, or the removal of a player's,
// re-opens the players' devices. False for any other event.
bool host_loop_hotplug_event(const SDL_Event& ev);
// Restarts the FPS measurement (after a save-state load).
void host_loop_restart_fps_readout();

// Injected pad input asked once per sampled frame by the pad sampling:
// buttons gives a pad word for pad 1 or -1 for the real input; axes gives 1
// with the four stick bytes (lx lowest) or 0. Null leaves the real input.
using HostInputOverrideSource = int32_t (*)();
using HostAxisOverrideSource = int32_t (*)(uint32_t* out);
void host_loop_set_input_override_source(HostInputOverrideSource buttons, HostAxisOverrideSource axes);

// Rumble forwarding for pads 1 and 2: the motor values read back from the
// serial port go to each player's open controller (100 ms pulses while a
// motor runs, one stop when both stop). The sender is SDL's controller
// rumble unless a test installed another; it answers 0 on success.
using HostRumbleSender = int (*)(SDL_GameController* controller, uint16_t low, uint16_t high, uint32_t ms);
void host_loop_set_rumble_sender(HostRumbleSender sender);
void host_rumble_forward();

// The adaptive display aspect of a w x h window: its own reduced aspect
// (capped at max_num:max_den) when wider than 4:3, else 4:3. 0 when a side
// is not positive.
int host_adaptive_aspect(int w, int h, int max_num, int max_den, int* num, int* den);
