// The guest clock and the per-instruction charging helpers that translated
// code calls.
//
// The charging helpers are header-inline: every module that includes this
// header compiles its own static copies.
//
// Least form until the clock and device scheduler are built: every charge
// goes straight to the committed clock, the batch stays empty and no device
// is serviced.
#pragma once
#include <cstdint>

struct CPUState;

extern uint64_t psx_cycle_count;         // committed guest clock in CPU cycles
extern uint64_t psx_next_service_cycle;  // clock value at which devices are serviced next
extern int psx_in_device_service;        // set while the scheduler advances devices
extern int g_event_step_conservative;    // conservative single-cycle event stepping
extern uint32_t g_psx_cyc_batch;         // cycles charged and not yet added to the clock
extern uint32_t g_psx_cyc_batch_limit;   // threshold at which the batch is added
extern int32_t g_psx_cyc_bb_defer;       // compiled-function activations in progress

// Brings the devices up to the clock.
void psx_devices_service_to_now();
// The charge of the slow modes; also called directly by timed loads, the
// interpreter and BIOS HLE.
void psx_advance_cycles_slow(uint32_t n);
// The reset before the guest starts.
void psx_cycles_reset_for_boot();

// Adds the batch and n to the clock now.
static inline void psx_advance_cycles(uint32_t n) {
  uint64_t add = uint64_t(g_psx_cyc_batch) + n;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  psx_cycle_count += add;
}

// Adds n cycles through the batch.
static inline void psx_cyc_charge(uint32_t n) { psx_advance_cycles(n); }

// The per-instruction step; regmask has a bit for every general register the
// instruction names. Its result is ignored by translated code.
static inline uint32_t psx_cyc_step(CPUState* ctx, uint32_t regmask) {
  (void)ctx;
  (void)regmask;
  psx_cyc_charge(1);
  return 1;
}

// Empties the batch into the clock.
static inline void psx_cyc_batch_flush() {
  if (g_psx_cyc_batch) psx_advance_cycles(0);
}

// End of a compiled function.
static inline void psx_cyc_bb_defer_end() {
  if (g_psx_cyc_bb_defer < 0) return;
  if (g_psx_cyc_bb_defer > 0) --g_psx_cyc_bb_defer;
  if (g_psx_cyc_bb_defer == 0) psx_cyc_batch_flush();
}

// The current guest time, batch included.
static inline uint64_t psx_get_cycle_count() { return psx_cycle_count + g_psx_cyc_batch; }

// --- Catch-up before I/O -----------------------------------------------------

// Called by the memory bus before every I/O-window access: flushes the batch,
// then brings the devices up to the clock.
void psx_devices_mmio_sync();
