// Guest clock state. Least form: see core/psx_cycles.h.
#include "core/psx_cycles.h"

uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
int psx_in_device_service = 0;
int g_event_step_conservative = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;

void psx_devices_service_to_now() {}

void psx_advance_cycles_slow(uint32_t n) { psx_cycle_count += n; }

void psx_cycles_reset_for_boot() {
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
  psx_cycle_count = 0;
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
}

// --- Catch-up before I/O -----------------------------------------------------

void psx_devices_mmio_sync() {
  psx_cyc_batch_flush();
  psx_devices_service_to_now();
}
