/*
 * Defines the hook table, all null at first, and the clock fallback.
 */
#include "disc/disc_hooks.h"

#include "platform/clock.h"

DiscHooks g_disc_hooks{};

uint64_t disc_hook_mono_ms() {
  if (g_disc_hooks.mono_ms) return g_disc_hooks.mono_ms();
  return platform::monotonic_ns() / 1000000u;
}
