// Idle-loop skipping: see core/idle_skip.h.
#include "core/idle_skip.h"

#include <cstdlib>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/psx_hooks.h"

int g_idle_skip_enabled = -1;
int g_idle_note_suppress = 0;

uint64_t g_idle_skip_cycles = 0;
uint64_t g_idle_skip_count = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;

namespace {

// Progress register values besides 1-31.
constexpr int32_t kProgressNone = -2;       // no loop pattern seen yet
constexpr int32_t kProgressNoChange = -1;   // no register changes per iteration
constexpr uint32_t kStreakMax = 999999;     // the streak stays put above this
constexpr uint32_t kStreakToSkip = 3;       // a skip needs a longer streak
constexpr uint32_t kSpuIrqBit = 1u << 9;

// The candidate loop.
uint32_t s_idle_pc = 0;  // 0 = none
int s_idle_have_snap = 0;
uint32_t s_idle_gpr[32];  // entries 1-31 used
uint32_t s_idle_hi = 0;
uint32_t s_idle_lo = 0;
uint64_t s_idle_last_cycle = 0;
uint64_t s_idle_last_stores = 0;
uint64_t s_idle_last_mmio = 0;
uint32_t s_idle_quantum = 0;
int32_t s_idle_progress_reg = kProgressNone;
int32_t s_idle_progress_delta = 0;
uint32_t s_idle_streak = 0;

void forget() {
  s_idle_pc = 0;
  s_idle_streak = 0;
  s_idle_have_snap = 0;
}

void reset_pattern() {
  s_idle_streak = 0;
  s_idle_quantum = 0;
  s_idle_progress_reg = kProgressNone;
  s_idle_progress_delta = 0;
}

void start_candidate(uint32_t pc, uint64_t now, uint64_t stores, uint64_t mmio) {
  s_idle_pc = pc;
  reset_pattern();
  s_idle_have_snap = 0;
  s_idle_last_cycle = now;
  s_idle_last_stores = stores;
  s_idle_last_mmio = mmio;
}

void take_snapshot(const CPUState* ctx, uint64_t now, uint64_t stores, uint64_t mmio) {
  for (int r = 1; r < 32; ++r) s_idle_gpr[r] = ctx->gpr[r];
  s_idle_hi = ctx->hi;
  s_idle_lo = ctx->lo;
  s_idle_last_cycle = now;
  s_idle_last_stores = stores;
  s_idle_last_mmio = mmio;
  s_idle_have_snap = 1;
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Whether the switch is on, reading PSX_IDLE_SKIP while still undecided.
int switch_on() {
  if (g_idle_skip_enabled < 0) {
    const char* v = std::getenv("PSX_IDLE_SKIP");
    g_idle_skip_enabled = v && v[0] == '1' ? 1 : 0;
  }
  return g_idle_skip_enabled;
}

}  // namespace

int psx_idle_skip_is_enabled() {
  if (psx_hook_netplay_active() || psx_hook_selfcheck_enabled()) return 0;
  return switch_on();
}

uint32_t psx_idle_cycles_to_next_observable_event() {
  // The devices answer from the cycle they were last brought up to, which
  // may lag the clock by up to a service interval; measured from there, a
  // skip would land past the event.
  psx_devices_service_to_now();
  const PsxDeviceServices& d = g_psx_devices;
  const uint32_t m = i_mask;
  uint32_t e = d.cycles_to_vblank();
  e = min_u32(e, d.timers_cycles_to_irq(m));
  e = min_u32(e, d.cdrom_cycles_to_irq(m));
  e = min_u32(e, d.dma_cycles_to_deliverable_irq(m));
  e = min_u32(e, d.sio_cycles_to_irq(m));
  if (m & kSpuIrqBit) e = min_u32(e, d.spu_sample_event_cycles_to_next());
  return e ? e : 1;
}

void psx_idle_note_check(CPUState* ctx, uint32_t pc) {
  if (g_ls_replay_active || psx_hook_netplay_active() || psx_hook_selfcheck_enabled() || !switch_on() || g_idle_note_suppress)
    return;
  if (pc == 0 || psx_get_in_exception() || g_precise_mode || g_psx_call_bail || g_ls_mode) {
    forget();
    return;
  }

  const uint64_t now = psx_cycle_count;
  const uint64_t stores = g_guest_store_count;
  const uint64_t mmio = g_mmio_access_count;
  const bool counts_moved = stores != s_idle_last_stores || mmio != s_idle_last_mmio;

  if (pc != s_idle_pc || (s_idle_have_snap && counts_moved)) {
    start_candidate(pc, now, stores, mmio);
    return;
  }
  if (!s_idle_have_snap) {
    if (counts_moved) {
      start_candidate(pc, now, stores, mmio);
      return;
    }
    take_snapshot(ctx, now, stores, mmio);
    reset_pattern();
    return;
  }

  // One iteration since the snapshot: does it fit the loop pattern?
  int changed = 0;
  int32_t which = 0;
  for (int r = 1; r < 32 && changed < 2; ++r) {
    if (ctx->gpr[r] != s_idle_gpr[r]) {
      ++changed;
      which = r;
    }
  }
  const uint32_t q = uint32_t(now) - uint32_t(s_idle_last_cycle);
  int32_t progress = kProgressNone;
  if (ctx->hi == s_idle_hi && ctx->lo == s_idle_lo && q >= 1 && q <= PSX_IDLE_MAX_QUANTUM) {
    if (changed == 0)
      progress = kProgressNoChange;
    else if (changed == 1 && ctx->gpr[which] == s_idle_gpr[which] - 1u)
      progress = which;
  }
  const int32_t delta = progress > 0 ? -1 : 0;
  if (progress == kProgressNone) {
    reset_pattern();
  } else if (q == s_idle_quantum && progress == s_idle_progress_reg && delta == s_idle_progress_delta) {
    if (s_idle_streak <= kStreakMax) ++s_idle_streak;
  } else {
    s_idle_quantum = q;
    s_idle_progress_reg = progress;
    s_idle_progress_delta = delta;
    s_idle_streak = 1;
  }
  take_snapshot(ctx, now, stores, mmio);

  if (s_idle_streak <= kStreakToSkip) return;

  // Whole iterations up to the next observable event, rounded up: the loop
  // would see the event at the first poll at or after it.
  const uint32_t e = psx_idle_cycles_to_next_observable_event();
  const uint32_t u = s_idle_quantum;
  if (u >= e) return;
  uint64_t k = (uint64_t(u) + e - 1) / u;
  uint64_t skip;
  if (s_idle_progress_reg <= 0) {
    skip = uint64_t(u) * k;
    if (skip > PSX_IDLE_SKIP_MAX_CYCLES) return;
  } else {
    // The counting register stays at 1 or above, so the loop runs its last
    // iteration itself.
    const uint32_t r = uint32_t(s_idle_progress_reg);
    const uint32_t v = ctx->gpr[r];
    if (v <= 1) return;
    if (k > v - 1u) k = v - 1u;
    skip = uint64_t(u) * k;
    if (skip > PSX_IDLE_SKIP_MAX_CYCLES) return;
    ctx->gpr[r] = v - uint32_t(k);
  }

  g_idle_skip_cycles += skip;
  ++g_idle_skip_count;
  g_idle_skip_last_pc = pc;
  g_idle_skip_last_quantum = u;

  psx_advance_cycles(uint32_t(skip));

  s_idle_streak = 0;
  take_snapshot(ctx, psx_cycle_count, g_guest_store_count, g_mmio_access_count);
}

void psx_idle_skip_forget_candidate(uint64_t now) {
  forget();
  s_idle_progress_reg = kProgressNone;
  s_idle_last_cycle = now;
}
