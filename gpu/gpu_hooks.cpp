/*
 * Keeps the table of optional hooks, zeroed so each starts off, and a fatal stop that ends the
 * process even if the hook returns.
 */
#include "gpu/gpu_hooks.h"

#include <cstdio>
#include <cstdlib>

GpuHooks g_gpu_hooks{};

void gpu_hook_fatal_halt(const char* message) {
  if (g_gpu_hooks.fatal_halt) g_gpu_hooks.fatal_halt(message);
  std::fprintf(stderr, "kestrovan: ERROR: %s\n", message ? message : "(fatal)");
  std::fflush(stderr);
  std::exit(1);
}
