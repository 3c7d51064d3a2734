// The guest clock and the per-instruction charging helpers that translated
// code calls.
//
// psx_cycle_count is the committed 64-bit clock in CPU cycles (33.8688 MHz).
// Charges first collect in the 32-bit batch g_psx_cyc_batch, which is added
// to the clock in one step: inside compiled functions (g_psx_cyc_bb_defer >
// 0) at the next transfer of control or function exit, elsewhere once the
// batch reaches its limit, min(64, distance to the next service point). When
// the clock reaches psx_next_service_cycle the device scheduler brings every
// device up to it. Whatever needs the time of the instruction in progress
// reads psx_get_cycle_count() (clock plus batch); devices, which run only
// inside the scheduler, read psx_cycle_count.
//
// The charging helpers are header-inline: every module that includes this
// header compiles its own static copies, all behaving the same.
#pragma once
#include <bit>
#include <cstdint>

#include "core/cpu_state.h"
#include "core/lockstep.h"
#include "core/quiet_switches.h"

extern uint64_t psx_cycle_count;         // committed guest clock in CPU cycles
extern uint64_t psx_next_service_cycle;  // clock value at which devices are serviced next
inline int8_t& psx_in_device_service = g_psx_quiet.in_device_service;  // set while the scheduler advances devices
inline int8_t& g_event_step_conservative = g_psx_quiet.event_step_conservative;  // single-cycle event stepping
extern uint32_t g_psx_cyc_batch;         // cycles charged and not yet added to the clock
extern uint32_t g_psx_cyc_batch_limit;   // threshold at which the batch is added
extern int32_t g_psx_cyc_bb_defer;       // compiled-function activations in progress
extern uint64_t g_plp_svc_calls;         // scheduler runs while the post-load probe counts
// Device advances while the post-load probe counts: chunks, their cycles and
// the longest chunk.
extern uint64_t g_plp_adv_calls;
extern uint64_t g_plp_adv_sum;
extern uint32_t g_plp_adv_max_chunk;

// The scheduler's service point is at least 1 and at most this many cycles
// ahead of the clock.
constexpr uint32_t PSX_SERVICE_MAX_AHEAD = 16384;
// The batch never holds more than this many cycles outside compiled functions.
constexpr uint32_t PSX_CYC_BATCH_MAX = 64;

// Brings the devices up to the clock; returns at once inside device service.
void psx_devices_service_to_now();
// The charge of the slow modes (lockstep replay, conservative stepping);
// also called directly by timed loads, the interpreter and BIOS HLE.
void psx_advance_cycles_slow(uint32_t n);
// Called before every access to the I/O window: flushes the batch and brings
// the devices up to the clock, so a register reads and writes at the
// current cycle.
void psx_devices_mmio_sync();
// Starts a cycle replay at cycle (only during a lockstep replay and when none
// is active): 1 when it began, else 0.
int psx_cycle_replay_begin(uint64_t cycle);
// Ends a cycle replay: returns the clock at its end and restores the live
// clock (when one was active).
uint64_t psx_cycle_replay_end();
// Sets conservative stepping when PSX_EVENT_STEP_CONSERVATIVE exists and
// starts with "1"; never clears it. Called once by the start-up.
void psx_event_step_conservative_env_init();
// The reset before the guest starts: clock, batch, service point and device
// sync at 0, so the first charge runs the scheduler.
void psx_cycles_reset_for_boot();
// The reset after a save-state load restored psx_cycle_count: batch
// cleared, the idle-loop candidate forgotten and, when ctx is given, its
// timing fields reset. The device horizon is the one the state carried
// (psx_cycles_restore_horizon, for this very clock); without one the
// service point is cleared and the devices count as synced at the clock.
void psx_cycles_resync_after_restore(CPUState* ctx);
// The clock value up to which every device has been advanced.
uint64_t psx_devices_synced_cycle();

// The clock with its device horizon, as a state stores them: the devices
// run behind the clock up to the next service point, so a state taken
// between two services holds devices at `synced` and a clock ahead of it.
struct PsxClockHorizon {
  uint64_t clock;
  uint64_t synced;        // every device advanced up to here
  uint64_t next_service;  // the scheduler runs when the clock reaches it (0: at the next charge)
};
// The horizon now; the batch is expected to be empty. A clock the scheduler
// did not move there (outside any valid horizon) gives the devices synced
// at the clock.
PsxClockHorizon psx_cycles_horizon();
// Whether a stored horizon is one the scheduler leaves: the devices at most
// a service distance behind the clock, the service point 0 or within a
// service distance past them.
bool psx_cycles_horizon_valid(const PsxClockHorizon& h);
// Puts a stored horizon back: the clock at once, the device horizon at the
// next psx_cycles_resync_after_restore.
void psx_cycles_restore_horizon(const PsxClockHorizon& h);
// A restored state carried the CPU context's timing fields (multiplier and
// GTE readiness, the load-delay tracker): the next
// psx_cycles_resync_after_restore keeps them instead of resetting them.
void psx_cycles_note_cpu_timing_restored();
// Run the two starvation hooks; no caller in this system.
void psx_cycles_watchdog_fire();
void psx_cycles_pc_sample_fire();

// Adds the batch and n to the clock now; runs the scheduler when due. With
// Plain, the caller knows psx_cyc_charge_is_plain() holds and those tests
// are left out. True when the scheduler ran (or, not Plain, a slow mode
// took the cycles).
template <bool Plain>
static inline bool psx_advance_cycles_as(uint32_t n) {
  bool serviced = false;
  const uint32_t b = g_psx_cyc_batch;
  if (b) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    const uint32_t s = b + n;
    if (s < b) {
      // B + n does not fit 32 bits: B goes first on its own.
      psx_cycle_count += b;
      if ((Plain || !psx_in_device_service) && psx_cycle_count >= psx_next_service_cycle) {
        psx_devices_service_to_now();
        serviced = true;
      }
    } else {
      n = s;
    }
  }
  if constexpr (!Plain) {
    if (g_ls_replay_active || g_event_step_conservative) {
      psx_advance_cycles_slow(n);
      return true;
    }
  }
  psx_cycle_count += n;
  if ((Plain || !psx_in_device_service) && psx_cycle_count >= psx_next_service_cycle) {
    psx_devices_service_to_now();
    serviced = true;
  }
  return serviced;
}

static inline void psx_advance_cycles(uint32_t n) { psx_advance_cycles_as<false>(n); }

// Batch sizes below this bound leave room for a run of the interpreter's
// quiet charges without any overflow test.
constexpr uint32_t PSX_CYC_QUIET_BATCH_CAP = 1u << 30;

// True when psx_cyc_charge's slow modes are all off: no lockstep replay, no
// conservative stepping, not inside device service.
static inline bool psx_cyc_charge_is_plain() {
  return (g_ls_replay_active | g_event_step_conservative | psx_in_device_service) == 0;
}
// True when, on top of that, a charge only grows the batch (inside compiled
// functions, batch below PSX_CYC_QUIET_BATCH_CAP).
static inline bool psx_cyc_charge_is_deferred() {
  return g_psx_cyc_bb_defer > 0 && g_psx_cyc_batch < PSX_CYC_QUIET_BATCH_CAP;
}

// The limit of a batch opened now, the clock short of the service point: it
// may grow up to the service point, at most PSX_CYC_BATCH_MAX.
static inline uint32_t psx_cyc_open_batch_limit() {
  const uint64_t ahead = psx_next_service_cycle - psx_cycle_count;
  return ahead < PSX_CYC_BATCH_MAX ? uint32_t(ahead) : PSX_CYC_BATCH_MAX;
}

// psx_cyc_charge for a caller that knows psx_cyc_charge_is_plain() holds
// and, when Deferred, psx_cyc_charge_is_deferred() too and that the charges
// made since it was checked keep the batch below 2^31: the same result with
// those tests left out. True when the clock was advanced (the scheduler may
// have run).
template <bool Deferred>
[[gnu::always_inline]] static inline bool psx_cyc_charge_plain(uint32_t n) {
  if constexpr (Deferred) {
    g_psx_cyc_batch += n;
    return false;
  } else {
    const uint32_t b = g_psx_cyc_batch;
    const uint32_t s = b + n;
    if (s < b) {
      psx_advance_cycles(n);
      return true;
    }
    if (g_psx_cyc_bb_defer > 0) {
      g_psx_cyc_batch = s;
      return false;
    }
    if (b == 0) {
      // Opening the batch.
      if (psx_cycle_count >= psx_next_service_cycle) {
        g_psx_cyc_batch_limit = 1;
        psx_advance_cycles(n);
        return true;
      }
      g_psx_cyc_batch_limit = psx_cyc_open_batch_limit();
    }
    if (s >= g_psx_cyc_batch_limit) {
      psx_advance_cycles(n);
      return true;
    }
    g_psx_cyc_batch = s;
    return false;
  }
}

// n charges of one cycle (psx_cyc_charge(1) n times) made at once where
// none of them would move the clock: the slow modes off and the batch, open
// or opened by the first, growing by n short of its limit. True when made;
// false changes nothing, and the caller makes the n charges one by one.
static inline bool psx_cyc_charge_ones_in_batch(uint32_t n) {
  if (!psx_cyc_charge_is_plain()) return false;
  const uint32_t b = g_psx_cyc_batch;
  if (g_psx_cyc_bb_defer > 0) {
    if (b >= PSX_CYC_QUIET_BATCH_CAP) return false;
    g_psx_cyc_batch = b + n;
    return true;
  }
  if (b == 0) {
    if (psx_cycle_count >= psx_next_service_cycle) return false;
    const uint32_t limit = psx_cyc_open_batch_limit();
    if (n >= limit) return false;
    g_psx_cyc_batch_limit = limit;
    g_psx_cyc_batch = n;
    return true;
  }
  if (b + n >= g_psx_cyc_batch_limit) return false;
  g_psx_cyc_batch = b + n;
  return true;
}

// Adds n cycles through the batch.
static inline void psx_cyc_charge(uint32_t n) {
  if (g_ls_replay_active || g_event_step_conservative) {
    psx_advance_cycles(n);
    return;
  }
  if (psx_in_device_service) {
    psx_cycle_count += n;
    return;
  }
  psx_cyc_charge_plain<false>(n);
}

// psx_advance_cycles for a caller that knows psx_cyc_charge_is_plain()
// holds. True when the scheduler ran.
static inline bool psx_advance_cycles_plain(uint32_t n) { return psx_advance_cycles_as<true>(n); }

// The per-instruction step; regmask has a bit for every general register the
// instruction names (bit 0, the zero register, is ignored). The cycle is
// absorbed by the current slot's load-delay credit when it has any;
// naming a loaded register ends its overlap; a load begun by this
// instruction becomes the slot with its latency as credit.
static inline void psx_cyc_step(CPUState* ctx, uint32_t regmask) {
  uint8_t& credit = ctx->delay[ctx->slot];
  if (credit)
    --credit;
  else
    psx_cyc_charge(1);
  for (uint32_t m = regmask & ~1u; m; m &= m - 1) ctx->delay[std::countr_zero(m)] = 0;
  const uint8_t p = ctx->pending_load_reg <= PSX_NO_REG ? ctx->pending_load_reg : PSX_NO_REG;
  ctx->delay[p] = uint8_t(ctx->pending_latency);
  ctx->slot = uint8_t(ctx->slot | (p & 31u));
  ctx->prev_slot = p;
  ctx->pending_load_reg = PSX_NO_REG;
}

// n instruction steps (psx_cyc_step n times), each naming registers of
// regmask, made at once where none of them meets credit or a pending load
// and their charges stay in the batch (psx_cyc_charge_ones_in_batch): no
// load pending and no credit in the slot, which is not the empty one (each
// step puts the latency byte there, which the next would consume). Each
// step then charges one cycle, clears its registers' credit and leaves the
// load slot empty. True when made; false changes nothing.
static inline bool psx_cyc_steps_uncredited(CPUState* ctx, uint32_t n, uint32_t regmask) {
  const uint8_t s = ctx->slot;
  if (ctx->pending_load_reg != PSX_NO_REG || s == PSX_NO_REG || ctx->delay[s] != 0 ||
      !psx_cyc_charge_ones_in_batch(n))
    return false;
  for (uint32_t m = regmask & ~1u; m; m &= m - 1) ctx->delay[std::countr_zero(m)] = 0;
  ctx->delay[PSX_NO_REG] = uint8_t(ctx->pending_latency);
  ctx->prev_slot = PSX_NO_REG;
  return true;
}

// Empties the batch into the clock; runs the scheduler when due.
// psx_cyc_batch_flush_ran: the same, true when it advanced the devices or
// took the slow path (either may run device code). With Plain, the caller
// knows psx_cyc_charge_is_plain() holds (the interpreter's quiet path) and
// those tests are left out.
template <bool Plain = false>
static inline bool psx_cyc_batch_flush_ran() {
  const uint32_t b = g_psx_cyc_batch;
  if (!b) return false;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  if constexpr (!Plain) {
    if (g_ls_replay_active || g_event_step_conservative) {
      psx_advance_cycles_slow(b);
      return true;
    }
  }
  psx_cycle_count += b;
  if ((Plain || !psx_in_device_service) && psx_cycle_count >= psx_next_service_cycle) {
    psx_devices_service_to_now();
    return true;
  }
  return false;
}
static inline void psx_cyc_batch_flush() { psx_cyc_batch_flush_ran(); }
// True when emptying the batch into the clock leaves it short of the service
// point, so the flush would run nothing.
static inline bool psx_cyc_batch_flush_stays_short() {
  const uint32_t b = g_psx_cyc_batch;
  return b == 0 || psx_cycle_count + b < psx_next_service_cycle;
}
// psx_cyc_batch_flush_ran<true> for a caller that found
// psx_cyc_batch_flush_stays_short(): the batch into the clock, no call.
static inline void psx_cyc_batch_flush_short() {
  const uint32_t b = g_psx_cyc_batch;
  if (!b) return;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  psx_cycle_count += b;
}

// End of a compiled function: one activation fewer; the batch is flushed
// once none is left (also when none was counted).
static inline void psx_cyc_bb_defer_end() {
  if (g_psx_cyc_bb_defer > 0) --g_psx_cyc_bb_defer;
  if (g_psx_cyc_bb_defer == 0) psx_cyc_batch_flush();
}

// The current guest time, batch included.
static inline uint64_t psx_get_cycle_count() { return psx_cycle_count + g_psx_cyc_batch; }
