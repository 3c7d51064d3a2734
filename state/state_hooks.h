// Calls the state service makes into the host around it.
//
// The state service sits below the host, so it never names it: the host
// installs its members at start-up. A null member is off.
#pragma once
#include <cstddef>
#include <cstdint>

struct StateHooks {
  // After every finished save or load: is_load 0/1, the slot, ok.
  void (*savestate_notify)(int is_load, int slot, int ok);
  // After a state was loaded into the machine.
  void (*savestate_loaded)();
  // After a self-check reload: the guest clock jumped back.
  void (*rb_snap_loaded)();
  // Label of a key-map action's first binding in `buf`, NUL-terminated.
  // Unset: the save-state menu shows its default key.
  const char* (*keymap_label)(int action, char* buf, size_t size);
  // Host monotonic milliseconds. Unset: the platform's monotonic clock.
  uint64_t (*mono_ms)();
};

extern StateHooks g_state_hooks;

// The host clock through the hook, or the platform's when none is set.
uint64_t state_hook_mono_ms();
