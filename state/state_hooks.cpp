/*
 * Holds the host hook table and picks the millisecond clock source.
 */
#include "state/state_hooks.h"

#include "platform/clock.h"

StateHooks g_state_hooks{};

uint64_t state_hook_mono_ms() {
  if (g_state_hooks.mono_ms) return g_state_hooks.mono_ms();
  return platform::monotonic_ns() / 1000000u;
}
