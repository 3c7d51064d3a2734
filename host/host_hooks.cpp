/*
 * Holds the hook record and exits the process if netplay's hook returns.
 */
#include "host/host_hooks.h"

#include "host/host_loop.h"

HostHooks g_host_hooks{};

void host_hook_netplay_soft_exit(const char* reason) {
  if (g_host_hooks.netplay_soft_exit) g_host_hooks.netplay_soft_exit(reason);
  host_exit_process(0);
}
