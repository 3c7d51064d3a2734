/*
 * Holds the shared hook table and the fatal stop, which still exits if the installed hook returns.
 */
#include "devices/device_hooks.h"

#include <cstdio>
#include <cstdlib>

DeviceHooks g_device_hooks{};

void device_hook_fatal_halt(const char* message) {
  if (g_device_hooks.fatal_halt) g_device_hooks.fatal_halt(message);
  std::fprintf(stderr, "kestrovan: ERROR: %s\n", message ? message : "(fatal)");
  std::fflush(stderr);
  std::exit(1);
}
