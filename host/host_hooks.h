// The calls the host makes into the program's entry and tools above it (the
// start-up's shutdown, the front-end control's aspect setters, the audio
// device face and the stick conversion the start-up shares with the host
// loop, the debugger's frame recorder), as one record of plain function
// pointers. The host never includes those layers: the start-up installs
// their functions here before the guest runs (startup_install_host_hooks),
// and a slot left null answers as an absent service would (the wrappers
// below say how). A null test is one predictable branch.
//
// Main thread only, except the audio lock and unlock, which bracket the
// pushes the audio callback thread reads.
#pragma once
#include <cstdint>

// An audio device request or the obtained format.
struct PsxAudioSpec {
  int32_t freq;           // Hz
  uint16_t format;        // SDL audio format code, e.g. AUDIO_S16LSB
  uint8_t channels;
  uint16_t samples;       // device buffer in sample frames
  int32_t allow_changes;  // non-zero: the device may choose another rate
  void (*callback)(void* userdata, uint8_t* stream, int len);  // null: queue mode
  void* userdata;
};

struct HostHooks {
  // --- Start-up and shutdown (frontend/) -----------------------------------
  // The ordered shutdown of the runtime.
  void (*shutdown_runtime)();
  // Leaves a netplay session and ends the process with code 0; never returns.
  void (*netplay_soft_exit)(const char* reason);

  // --- Front-end control (frontend/) ---------------------------------------
  int (*set_fixed_display_aspect)(unsigned num, unsigned den);
  int (*set_adaptive_display_aspect)(unsigned max_num, unsigned max_den);

  // --- Audio device (frontend/) --------------------------------------------
  uint32_t (*audio_open)(const PsxAudioSpec* want, PsxAudioSpec* have);
  int (*audio_resume)(uint32_t device);
  void (*audio_close)(uint32_t device);
  void (*audio_clear)(uint32_t device);
  uint32_t (*audio_queued_size)(uint32_t device);
  int (*audio_queue)(uint32_t device, const void* data, uint32_t bytes);
  void (*audio_lock)(uint32_t device);
  void (*audio_unlock)(uint32_t device);

  // --- Pads (frontend/) ----------------------------------------------------
  void (*stick_to_dualshock)(int16_t x, int16_t y, int deadzone, int min_outer, uint8_t* out_x, uint8_t* out_y);

  // --- Debugger (debug/) ---------------------------------------------------
  // Records the frame and advances the frame counter while the server listens.
  void (*debug_record_frame)();
};

// Zero-initialised before any code runs: every slot absent.
extern HostHooks g_host_hooks;

// --- Wrappers: one null test each ---------------------------------------------
// Absent: nothing is released.
inline void host_hook_shutdown_runtime() {
  if (g_host_hooks.shutdown_runtime) g_host_hooks.shutdown_runtime();
}
// Absent: the process ends with code 0 (host_exit_process).
[[noreturn]] void host_hook_netplay_soft_exit(const char* reason);
// Absent: the aspect is refused (0).
inline int host_hook_set_fixed_display_aspect(unsigned num, unsigned den) {
  return g_host_hooks.set_fixed_display_aspect ? g_host_hooks.set_fixed_display_aspect(num, den) : 0;
}
inline int host_hook_set_adaptive_display_aspect(unsigned max_num, unsigned max_den) {
  return g_host_hooks.set_adaptive_display_aspect ? g_host_hooks.set_adaptive_display_aspect(max_num, max_den) : 0;
}
// Absent: no device opens (0), nothing is queued, the lock is a no-op.
inline uint32_t host_hook_audio_open(const PsxAudioSpec* want, PsxAudioSpec* have) {
  return g_host_hooks.audio_open ? g_host_hooks.audio_open(want, have) : 0;
}
inline int host_hook_audio_resume(uint32_t device) {
  return g_host_hooks.audio_resume ? g_host_hooks.audio_resume(device) : 0;
}
inline void host_hook_audio_close(uint32_t device) {
  if (g_host_hooks.audio_close) g_host_hooks.audio_close(device);
}
inline void host_hook_audio_clear(uint32_t device) {
  if (g_host_hooks.audio_clear) g_host_hooks.audio_clear(device);
}
inline uint32_t host_hook_audio_queued_size(uint32_t device) {
  return g_host_hooks.audio_queued_size ? g_host_hooks.audio_queued_size(device) : 0;
}
inline int host_hook_audio_queue(uint32_t device, const void* data, uint32_t bytes) {
  return g_host_hooks.audio_queue ? g_host_hooks.audio_queue(device, data, bytes) : -1;
}
inline void host_hook_audio_lock(uint32_t device) {
  if (g_host_hooks.audio_lock) g_host_hooks.audio_lock(device);
}
inline void host_hook_audio_unlock(uint32_t device) {
  if (g_host_hooks.audio_unlock) g_host_hooks.audio_unlock(device);
}
// Absent: the stick reads centred (0x80, 0x80). Null outputs are skipped.
inline void host_hook_stick_to_dualshock(int16_t x, int16_t y, int deadzone, int min_outer, uint8_t* out_x,
                                         uint8_t* out_y) {
  if (g_host_hooks.stick_to_dualshock) {
    g_host_hooks.stick_to_dualshock(x, y, deadzone, min_outer, out_x, out_y);
    return;
  }
  if (out_x) *out_x = 0x80;
  if (out_y) *out_y = 0x80;
}
// Absent: nothing is recorded (the host loop advances the frame counter).
inline void host_hook_debug_record_frame() {
  if (g_host_hooks.debug_record_frame) g_host_hooks.debug_record_frame();
}
