// The ordered shutdown of the runtime.
#include "debug/debug_server.h"
#include "devices/memcard.h"
#include "frontend/startup.h"
#include "host/host_audio_output.h"
#include "host/host_loop.h"
#include "host/vsync_cadence.h"
#include "state/crash_trace.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/psx_rewind.h"
#include "overlay/overlay_capture.h"
#include "state/psx_netplay.h"

namespace {
int s_shutdown_calls = 0;
void (*s_step_observer)(const char* step) = nullptr;

void step(const char* name) {
  // The observer hears the name before the step's work starts, so the last name reported is the
  // step that was under way.
  if (s_step_observer) s_step_observer(name);
}
}  // namespace

void shutdown_runtime() {
  // This counts calls and does not guard against repeats: a second call runs every step again.
  ++s_shutdown_calls;
  step("netplay");
  psx_netplay_shutdown();
  step("rewind");
  psx_rewind_shutdown();
  step("memcards");
  memcard_flush_all();
  step("autocompile");
  autocompile_shutdown();
  step("overlay_capture");
  overlay_autocapture_shutdown();
  // Pending captures are waited for before the JSON is written, so that the file can include them.
  overlay_capture_wait_pending();
  overlay_capture_write_json();
  // The device is closed (its callback thread joined) before the resampler
  // buffers the callback reads are freed.
  step("audio");
  sdl_audio_close_output();
  step("controllers");
  for (auto& player : g_players) close_player(&player);
  step("debug_server");
  debug_server_shutdown();
}

int shutdown_runtime_calls() { return s_shutdown_calls; }

void shutdown_runtime_set_step_observer(void (*observer)(const char* step)) { s_step_observer = observer; }

void netplay_soft_exit(const char* reason) {
  psx_crash_trace_set_exit_origin(reason);
  if (g_netplay_vsync_forced_off) {
    // Cleared before the cadence is applied again, so that the choice is made without the netplay
    // override.
    g_netplay_vsync_forced_off = 0;
    apply_present_cadence();
  }
  // On this path the netplay shutdown runs twice, here and as the first step of shutdown_runtime,
  // so it has to tolerate a repeat.
  psx_netplay_shutdown();
  shutdown_runtime();
  host_exit_process(0);
}
