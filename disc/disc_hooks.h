// Calls the disc drive and its readers make into the program around the
// console.
//
// The drive sits below the services and the host, so it never names them:
// each one installs its own members at start-up (the host clock, netplay,
// the mod runtime). A null member is off and costs one test of the pointer.
#pragma once
#include <cstdint>

struct DiscHooks {
  // Host monotonic milliseconds. Unset: the platform's monotonic clock.
  uint64_t (*mono_ms)();
  // Netplay's CD-command bisect trace: on, the current simulation tick and
  // whether a rollback is re-simulating. Unset: off.
  int (*netplay_cd_bisect_active)();
  uint32_t (*netplay_sim_tick)();
  int (*netplay_is_resimulating)();
  // Applies the selected mods' patches to a sector just read (raw: 1 for a
  // 2352-byte sector, 0 for 2048 user bytes).
  void (*patch_sector)(uint32_t lba, int raw, uint8_t* buffer, int length);
};

extern DiscHooks g_disc_hooks;

// The host clock through the hook, or the platform's when none is set.
uint64_t disc_hook_mono_ms();
