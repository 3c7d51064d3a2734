// The ordered shutdown of the runtime.
#include "frontend/startup.h"
#include "devices/memcard.h"
#include "host/host_audio_output.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/psx_rewind.h"
#include "state/psx_netplay.h"

namespace {
int s_shutdown_calls = 0;
}  // namespace

void shutdown_runtime() {
  ++s_shutdown_calls;
  psx_netplay_shutdown();
  psx_rewind_shutdown();
  memcard_flush_all();
  sdl_audio_close_output();
  for (auto& player : g_players) close_player(&player);
}

int shutdown_runtime_calls() { return s_shutdown_calls; }
