// The service hook record and the flags and counters the console owns for
// the services above it.
#include "core/psx_hooks.h"

#include <cstdio>
#include <cstdlib>

#include "core/frame_counter.h"

PsxCoreHooks g_psx_hooks{};

// The services' switches the console tests on its hot paths: defined here so
// that the console links without the services (off until one arms them).
bool g_parity_trace_armed = false;
bool g_device_trace_armed = false;
std::atomic<bool> g_text_xlate_capture_on{false};
std::atomic<bool> g_text_xlate_apply_armed{false};

uint64_t s_frame_count = 0;
int g_ram_read_watch_active = 0;
CPUState* debug_cpu_ptr = nullptr;
int g_shadow_mmio_watch = 0;
void (*g_overlay_flush_pending_cycles)() = nullptr;
int32_t g_plp_cycle_diag = 0;
uint32_t g_psx_mod_dispatch_watch = 0xFFFFFFFFu;

void psx_hook_fatal_halt(const char* message) {
  if (g_psx_hooks.fatal_halt) g_psx_hooks.fatal_halt(message);
  // Only reached without a crash service (or when it returned): the same
  // line and exit code as the crash service's halt, without its reports.
  std::fprintf(stderr, "kestrovan: ERROR: %s\n", message ? message : "(fatal)");
  std::fflush(stderr);
  std::exit(1);
}
