// The overlay dispatcher and the environment native overlay code runs in:
// the lookup of a registered candidate for a guest address, its validation
// against RAM, the on-demand load of a module for the address's region, the
// native call itself, and the hooks native modules and the execution core
// call back into (interrupt polls, guest calls, stores into watched code,
// RAM restores, escapes).
//
// Everything here runs on the main thread and allocates nothing: it sits on
// the path of every dispatch of modified or overlay code. The escape paths
// are left by longjmp, so no function here keeps an owning local.
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/idle_skip.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_module.h"
#include "overlay/overlay_shadow_diff.h"
#include "state/psx_netplay.h"

extern uint64_t s_frame_count;


int g_native_bad_entry = 0;
uint32_t g_native_bad_entry_owner = 0;
uint32_t g_native_bad_entry_pc = 0;
uint64_t g_native_bad_entry_reports = 0;

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamBytes = 0x200000u;
constexpr int kMissSlots = 16384;
constexpr int kRangeSlots = 16384;
constexpr int kCheckedCap = 256;
constexpr int kActiveCap = 64;
constexpr int kRingCap = 16384;
constexpr int kHotSlots = 256;
constexpr uint32_t kIrqCdrom = 4;

struct MissSlot {
  uint32_t pc, code_gen, watched_gen, loader_gen;
};
struct RangeSlot {
  uint32_t pc, gen;
  int32_t result;
};
struct HotSlot {
  uint32_t addr, count;
};

MissSlot s_lazy_miss_cache[kMissSlots];
RangeSlot s_range_pc_cache[kRangeSlots];
uint32_t s_lazy_watched_code_gen = 1;
uint32_t s_checked[kCheckedCap];
int s_nchecked = 0;
int32_t s_active_stack[kActiveCap];
int s_active_depth = 0;
volatile uint32_t s_native_inprogress = 0;
OverlayNativeRingRecord s_nring[kRingCap];
uint32_t s_nring_pos = 0;
uint64_t s_nring_seq = 0;
HotSlot s_native_hot[kHotSlots];
OverlayDispatchCounters s_ctr;
OverlayIrqCounters s_irq;
uint32_t s_irq_call_count = 0;
uint64_t s_irq_last_check = ~0ull;
int s_irq_suppress = 0;
uint32_t s_irq_rate_limit = 0;
int s_unit_defer = -1;

bool clean_static(uint32_t pc, uint32_t phys) {
  return (pc & 0x1FFF0000u) != 0 && phys < g_overlay_region_floor && !dirty_ram_is_dirty(phys);
}

MissSlot& miss_slot(uint32_t phys) { return s_lazy_miss_cache[(phys >> 2) & (kMissSlots - 1)]; }

bool miss_hit(uint32_t phys) {
  const MissSlot& m = miss_slot(phys);
  return m.pc == phys && m.code_gen == g_dirty_ram_code_gen && m.watched_gen == s_lazy_watched_code_gen &&
         m.loader_gen == overlay_lazy_loader_gen();
}

void miss_record(uint32_t phys) {
  miss_slot(phys) = MissSlot{phys, g_dirty_ram_code_gen, s_lazy_watched_code_gen, overlay_lazy_loader_gen()};
}

// The CRC step of a validation: 1 when the ranges hold the compiled code.
bool crc_matches(const uint32_t* starts, const uint32_t* lens, int n, uint32_t expected) {
  uint32_t crc = 0;
  const bool ok = overlay_ranges_crc(starts, lens, n, &crc);
  ++s_ctr.crc_computations;
  s_ctr.last_crc = crc;
  return ok && crc == expected && ranges_delay_slots_hashed(starts, lens, n);
}

// Validation of a candidate; count_reval tells whether a stale -> valid move
// counts as a revalidation (the exact path) or not (the range path).
bool validate(OverlayCandidate& c, bool count_reval) {
  if (c.state == OVERLAY_CAND_BLACKLISTED) return false;
  const uint32_t sum = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.nranges);
  if (sum == c.val_gen) {
    if (c.state == OVERLAY_CAND_VALID) {
      ++s_ctr.gen_shortcuts;
      return true;
    }
    return false;
  }
  c.val_gen = sum;
  if (crc_matches(c.range_start, c.range_len, c.nranges, c.crc)) {
    if (c.state != OVERLAY_CAND_VALID) {
      if (count_reval) ++s_ctr.revalidations;
      overlay_valid_count_add(1);
      c.state = OVERLAY_CAND_VALID;
    }
    return true;
  }
  ++s_ctr.crc_misses;
  if (c.state == OVERLAY_CAND_VALID) {
    c.state = OVERLAY_CAND_STALE;
    ++s_ctr.invalidations;
    overlay_valid_count_add(-1);
  }
  ++s_ctr.stale_passed;
  return false;
}

bool blocked(uint32_t addr) { return overlay_loader_native_is_blocked(addr) != 0; }

int native_call(CPUState* ctx, int ci, uint32_t ring_addr) {
  OverlayCandidate& c = *overlay_cand_mut(ci);
  OverlayNativeRingRecord& rec = s_nring[s_nring_pos];
  s_nring_pos = (s_nring_pos + 1) & (kRingCap - 1);
  rec = OverlayNativeRingRecord{ring_addr, c.crc, static_cast<uint32_t>(s_frame_count), ++s_nring_seq, 0};
  ++s_ctr.native_calls;
  const uint32_t saved_inprogress = s_native_inprogress;
  s_native_inprogress = c.addr;
  if (overlay_loader_env().perf_diag) {
    HotSlot& h = s_native_hot[((c.addr >> 2) * kOverlayHashMul) & (kHotSlots - 1)];
    if (h.addr == c.addr) ++h.count;
    else h = HotSlot{c.addr, 1};
  }
  const bool pushed = s_active_depth < kActiveCap;
  if (pushed) s_active_stack[s_active_depth++] = ci;
  ++s_ctr.native;
  const int32_t saved_phase = g_exec_phase;
  void (*const saved_flush)() = g_overlay_flush_pending_cycles;
  if (saved_flush) saved_flush();
  g_overlay_flush_pending_cycles = overlay_dll_flush(c.dll);
  g_exec_phase = 2;
  c.fn(ctx);
  if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
  g_overlay_flush_pending_cycles = saved_flush;
  g_exec_phase = saved_phase;
  overlay_post_dispatch_irq_pump(ctx);
  if (pushed) --s_active_depth;
  s_native_inprogress = saved_inprogress;
  rec.returned = 1;
  if (g_native_bad_entry) {
    g_native_bad_entry = 0;
    --s_ctr.native;
    ++s_ctr.interpreted;
    return 0;
  }
  return 1;
}

// The exact run of a valid candidate: 1 when it ran natively or was
// shadow-compared, else 0.
int exact_run(CPUState* ctx, int ci, uint32_t pc) {
  const OverlayCandidate& c = *overlay_cand(ci);
  if (c.device_touch) return 0;
  if (!overlay_shadow_in_progress() && overlay_shadow_wants(&c, pc)) {
    if (psx_get_in_exception()) {
      ++s_ctr.diff_refusals;
      return 0;
    }
    run_shadow_diff(ctx, ci, pc);
    return 1;
  }
  if (!overlay_loader_get_native_exec()) {
    ++s_ctr.would_run;
    return 0;
  }
  if (blocked(c.addr)) {
    ++s_ctr.block_hits;
    ++s_ctr.would_run;
    return 0;
  }
  return native_call(ctx, ci, c.addr) ? 1 : 0;
}

int range_run(CPUState* ctx, int ci, uint32_t pc, uint32_t phys) {
  OverlayCandidate& c = *overlay_cand_mut(ci);
  if (c.state != OVERLAY_CAND_VALID) {
    c.state = OVERLAY_CAND_VALID;
    overlay_valid_count_add(1);
  }
  if (c.device_touch) return 0;
  if (overlay_shadow_running_candidate() == ci) {
    ctx->pc = pc;
    return native_call(ctx, ci, pc);
  }
  // Range entries are never shadow-compared.
  if (overlay_shadow_wants(&c, pc)) {
    ++s_ctr.diff_refusals;
    return 0;
  }
  if (!overlay_loader_get_native_exec()) {
    ++s_ctr.would_run;
    return 0;
  }
  if (blocked(c.addr) || blocked(phys)) {
    ++s_ctr.block_hits;
    ++s_ctr.would_run;
    return 0;
  }
  ctx->pc = pc;
  return native_call(ctx, ci, pc);
}

bool range_candidate_matches(int ci, uint32_t phys) {
  OverlayCandidate& c = *overlay_cand_mut(ci);
  if (c.state == OVERLAY_CAND_BLACKLISTED || c.nranges <= 0) return false;
  if (!overlay_ranges_contain(c.range_start, c.range_len, c.nranges, phys)) return false;
  uint32_t lowest = c.range_start[0];
  for (int r = 1; r < c.nranges; ++r)
    if (c.range_start[r] < lowest) lowest = c.range_start[r];
  if (c.addr != lowest) return false;
  return validate(c, false);
}

bool lazy_man_matches(OverlayLazyEntry& e) {
  const OverlayManifestFunc& f = e.func;
  if (!man_structurally_valid(&f)) {
    e.match_state = 1;
    return false;
  }
  uint32_t starts[kOverlayMaxRanges];
  for (int r = 0; r < f.nranges; ++r) starts[r] = f.range_start[r] & kPhysMask;
  const uint32_t sum = overlay_ranges_pagegen_sum(starts, f.range_len, f.nranges);
  if (sum == e.val_gen && e.match_state != 255) return e.match_state == 0;
  e.val_gen = sum;
  const bool ok = crc_matches(starts, f.range_len, f.nranges, f.crc);
  e.match_state = ok ? 0 : 1;
  return ok;
}

bool module_loadable(int ci) {
  const OverlayCacheEntry* m = overlay_cache_entry(ci);
  return m && !m->load_failed && !m->suppressed && !overlay_loader_path_loaded(m->path);
}

bool bundle_matches(int ci) {
  for (int i = overlay_lazy_bundle_head(ci); i >= 0; i = overlay_lazy_entry(i)->bundle_next)
    if (!lazy_man_matches(*overlay_lazy_entry_mut(i))) return false;
  return true;
}

// 1 when module a beats module b: higher tier, later mtime, greater path.
bool better(int a, int b) {
  if (b < 0) return true;
  const OverlayCacheEntry& x = *overlay_cache_entry(a);
  const OverlayCacheEntry& y = *overlay_cache_entry(b);
  if (x.tier != y.tier) return x.tier > y.tier;
  if (x.mtime != y.mtime) return x.mtime > y.mtime;
  return std::strcmp(x.path, y.path) > 0;
}

uint32_t region_base(uint32_t phys) {
  uint32_t p = phys >> 12;
  const uint32_t floor_page = g_overlay_region_floor >> 12;
  const uint32_t bound = phys < 0x10000u ? 0 : (p < floor_page ? 16 : floor_page);
  while (p > bound && dirty_ram_is_dirty((p - 1) << 12)) --p;
  return p << 12;
}

// The probe's view of one range-path dispatch of its address: the lookup's
// result and how many candidates of the whole table contain the address.
void probe_begin(OverlayCpsProbe& p, int ci, uint32_t phys) {
  ++p.count;
  p.index = ci;
  int containing = 0;
  for (int i = 0; i < overlay_cand_count(); ++i) {
    const OverlayCandidate& c = *overlay_cand(i);
    if (c.state != OVERLAY_CAND_BLACKLISTED && overlay_ranges_contain(c.range_start, c.range_len, c.nranges, phys))
      ++containing;
  }
  p.containing = containing;
  if (ci < 0) {
    p.found = 0;
    p.nranges = -1;
    p.validation = -1;
    p.outcome = 0;
    return;
  }
  const OverlayCandidate& c = *overlay_cand(ci);
  p.found = c.addr;
  p.nranges = c.nranges;
  p.validation = -1;
  p.outcome = -1;
}

// The outcome the range run is about to have, from the same gates it tests.
void probe_outcome(OverlayCpsProbe& p, int ci, uint32_t pc, uint32_t phys, bool valid) {
  const OverlayCandidate& c = *overlay_cand(ci);
  p.validation = valid ? 1 : 0;
  if (!valid) p.outcome = 1;
  else if (c.device_touch) p.outcome = 3;
  else if (overlay_shadow_running_candidate() == ci) p.outcome = 2;
  else if (overlay_shadow_wants(&c, pc)) p.outcome = 5;
  else if (!overlay_loader_get_native_exec() || blocked(c.addr) || blocked(phys)) p.outcome = 4;
  else p.outcome = 2;
}

}  // namespace

uint32_t overlay_dispatch_region_base(uint32_t phys) { return region_base(phys & kPhysMask); }

int try_load_region(uint32_t phys) {
  const uint32_t base = region_base(phys);
  bool listed = false;
  for (int i = 0; i < s_nchecked; ++i) listed = listed || s_checked[i] == base;
  if (!listed && s_nchecked < kCheckedCap) s_checked[s_nchecked++] = base;
  for (int attempt = 0; attempt < overlay_cache_entry_count(); ++attempt) {
    int t = -1, u = -1;
    for (int i = overlay_lazy_bucket_head(phys); i >= 0; i = overlay_lazy_entry(i)->hash_next) {
      OverlayLazyEntry& e = *overlay_lazy_entry_mut(i);
      if ((e.func.addr & kPhysMask) != phys || !module_loadable(e.ci) || !lazy_man_matches(e)) continue;
      const OverlayCacheEntry& m = *overlay_cache_entry(e.ci);
      if (m.region == base && better(e.ci, t)) t = e.ci;
      if (m.funcs > 0 && m.indexed == m.funcs && better(e.ci, u) && bundle_matches(e.ci)) u = e.ci;
    }
    if (t < 0 && phys < kRamBytes) {
      const int page = static_cast<int>(phys >> 12);
      for (int l = overlay_lazy_page_link_head(page); l >= 0; l = overlay_lazy_page_link_next(l)) {
        OverlayLazyEntry& e = *overlay_lazy_entry_mut(overlay_lazy_page_link_entry(l));
        if ((e.func.addr & kPhysMask) == phys) continue;
        const OverlayCacheEntry* m = overlay_cache_entry(e.ci);
        if (!m || m->region != base || !module_loadable(e.ci)) continue;
        if (!overlay_ranges_contain(e.func.range_start, e.func.range_len, e.func.nranges, phys) || !lazy_man_matches(e))
          continue;
        if (better(e.ci, t)) t = e.ci;
        if (better(e.ci, u) && bundle_matches(e.ci)) u = e.ci;
      }
    }
    int pick = u >= 0 ? u : t;
    if (pick < 0) return 0;
    if (u >= 0 && t >= 0 && overlay_cache_entry(t)->tier > overlay_cache_entry(u)->tier) pick = t;
    OverlayCacheEntry& m = *overlay_cache_entry_mut(pick);
    if (m.load_failed || m.suppressed || m.funcs < 1 || overlay_loader_path_loaded(m.path)) continue;
    overlay_image_warm_cancel(pick);
    s_ctr.module_file_found = 1;
    if (overlay_loader_refuse_when_paths_full(m.path)) return 0;
    const int r = load_one_dll(m.path, nullptr);
    overlay_image_warm_release(pick);
    if (r > 0) return 1;
    overlay_cache_entry_mut(pick)->load_failed = 1;
  }
  return 0;
}

int overlay_find_by_range(uint32_t phys) {
  if (!overlay_loader_is_active() || phys >= kRamBytes) return -1;
  RangeSlot& s = s_range_pc_cache[(phys * kOverlayHashMul) & (kRangeSlots - 1)];
  const uint32_t gen = overlay_range_candidate_generation();
  if (s.gen == gen && s.result >= 0 && s.pc == phys && range_candidate_matches(s.result, phys)) return s.result;
  int best = -1;
  auto consider = [&](int ci) {
    if (!range_candidate_matches(ci, phys)) return;
    if (best < 0 || overlay_cand(ci)->tier > overlay_cand(best)->tier ||
        (overlay_cand(ci)->tier == overlay_cand(best)->tier && ci > best))
      best = ci;
  };
  if (!overlay_range_index_overflow()) {
    for (int l = overlay_cand_page_link_head(static_cast<int>(phys >> 12)); l >= 0; l = overlay_cand_page_link_next(l))
      consider(overlay_cand_page_link_entry(l));
  } else {
    for (int ci = 0; ci < overlay_cand_count(); ++ci) consider(ci);
  }
  s = RangeSlot{phys, gen, best};
  return best;
}

int overlay_loader_dispatch(CPUState* ctx, uint32_t pc) {
  if (!overlay_loader_is_active()) return 0;
  const uint32_t phys = pc & kPhysMask;
  const bool cs = clean_static(pc, phys);
  if (!cs && miss_hit(phys)) {
    ++s_ctr.interpreted;
    return 0;
  }
  bool loaded_once = false;
  for (;;) {
    const int first = overlay_cand_first(phys);
    bool range_path = false;
    if (first >= 0) {
      for (int ci = first; ci >= 0; ci = overlay_cand(ci)->next) {
        if (!validate(*overlay_cand_mut(ci), true)) continue;
        const int r = exact_run(ctx, ci, pc);
        if (r) return 1;
        ++s_ctr.interpreted;
        return 0;
      }
    } else if (g_psx_cps_mode) {
      range_path = true;
    } else if (cs) {
      ++s_ctr.interpreted;
      return 0;
    }
    if (range_path) {
      const int ci = overlay_find_by_range(phys);
      OverlayCpsProbe& probe = overlay_cps_probe();
      const bool probed = probe.armed && probe.addr == phys;
      if (probed) probe_begin(probe, ci, phys);
      if (ci >= 0) {
        const OverlayCandidate& c = *overlay_cand(ci);
        if (c.device_touch && !loaded_once && overlay_exact_entry_bit(phys) && !cs &&
            !overlay_loader_load_frozen() && !psx_netplay_is_resimulating()) {
          loaded_once = true;
          if (try_load_region(phys)) continue;
        }
        const bool valid = validate(*overlay_cand_mut(ci), false);
        if (probed) probe_outcome(probe, ci, pc, phys, valid);
        if (valid) {
          if (range_run(ctx, ci, pc, phys)) return 1;
          ++s_ctr.interpreted;
          return 0;
        }
      }
    }
    if (cs) {
      ++s_ctr.interpreted;
      return 0;
    }
    if (!loaded_once && !overlay_loader_load_frozen() && !psx_netplay_is_resimulating()) {
      loaded_once = true;
      if (try_load_region(phys)) continue;
    }
    miss_record(phys);
    ++s_ctr.interpreted;
    return 0;
  }
}

int overlay_loader_call_native(CPUState* ctx, uint32_t pc) {
  if (!overlay_loader_is_active() || !overlay_loader_get_native_exec()) return 0;
  const uint32_t phys = pc & kPhysMask;
  bool known = overlay_cand_first(phys) >= 0;
  for (int i = overlay_lazy_bucket_head(phys); !known && i >= 0; i = overlay_lazy_entry(i)->hash_next)
    known = (overlay_lazy_entry(i)->func.addr & kPhysMask) == phys;
  if (!known) return 0;
  const int fp = overlay_fp_enabled();
  OverlayRegsSnapshot in;
  if (fp) overlay_regs_snap(&in, ctx);
  if (s_unit_defer < 0) s_unit_defer = overlay_unit_defer_enabled();
  const int depth = g_call_unit_depth;
  if (s_unit_defer) ++g_call_unit_depth;
  const int r = overlay_loader_dispatch(ctx, pc);
  g_call_unit_depth = depth;
  if (r == 1 && fp) overlay_fp_log(pc, &in, ctx, 1);
  return r;
}

int overlay_loader_is_candidate(uint32_t phys) {
  if (!overlay_loader_is_active() || (phys & 3) || phys >= kRamBytes) return 0;
  return overlay_exact_entry_bit(phys);
}

uint32_t overlay_loader_native_inprogress() { return s_native_inprogress; }

// --- The native call environment ----------------------------------------------

void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t ret) {
  dirty_ram_xprobe_call_note(ctx, target, ret, 0);
  const int32_t phase = g_exec_phase;
  g_exec_phase = 3;
  psx_dispatch_call(ctx, target, ret);
  g_exec_phase = phase;
  dirty_ram_xprobe_call_note(ctx, target, ret, 1);
}

namespace {

// Steps 1 to 6 of a poll: true when the poll goes on to deliver.
bool poll_filter(CPUState* ctx) {
  if (g_call_unit_depth > 0) {
    ++s_irq.in_unit;
    return false;
  }
  const OverlayLoaderEnv& env = overlay_loader_env();
  bool suppressed = overlay_shadow_in_progress() != 0;
  if (!suppressed && s_irq_suppress) {
    ++s_irq_call_count;
    suppressed = s_irq_rate_limit == 0 || s_irq_call_count % s_irq_rate_limit != 0;
  }
  if (!suppressed && env.irq_no_cdrom && (i_stat & i_mask) == kIrqCdrom) suppressed = true;
  if (!suppressed && env.irq_budget) {
    const uint64_t now = psx_get_cycle_count();
    if (s_irq_last_check != ~0ull && now - s_irq_last_check < env.irq_budget) suppressed = true;
    else s_irq_last_check = now;
  }
  if (suppressed) {
    ++s_irq.suppressed;
    ++s_irq.suppressed_total;
    return false;
  }
  if ((i_stat & i_mask) == 0) {
    ++s_irq.nothing_pending;
    return false;
  }
  if ((ctx->cop0[12] & 0x401u) != 0x401u) {
    ++s_irq.masked;
    return false;
  }
  if (!psx_interrupt_delivery_needed(ctx)) {
    ++s_irq.not_needed;
    return false;
  }
  ++s_irq.entered;
  return true;
}

// The poll with the CD-ROM request held back while it runs, when asked for.
void deferred_poll(CPUState* ctx, bool at, uint32_t target) {
  const bool hold = overlay_loader_env().irq_defer_cdrom && (i_stat & kIrqCdrom);
  if (hold) i_stat &= ~kIrqCdrom;
  if (at) psx_check_interrupts_at(ctx, target);
  else psx_check_interrupts(ctx);
  if (hold) i_stat |= kIrqCdrom;
}

}  // namespace

void overlay_ci_wrapper(CPUState* ctx) {
  if (poll_filter(ctx)) deferred_poll(ctx, false, 0);
}

void overlay_ci_at_wrapper(CPUState* ctx, uint32_t target) {
  if (!poll_filter(ctx)) return;
  const uint32_t t = target & kPhysMask;
  bool inside = (target & kPhysMask) == (ctx->gpr[31] & kPhysMask);
  if (!inside && s_active_depth > 0) {
    const OverlayCandidate& c = *overlay_cand(s_active_stack[s_active_depth - 1]);
    inside = overlay_ranges_contain(c.range_start, c.range_len, c.nranges, t);
  }
  if (!inside) {
    deferred_poll(ctx, true, target);
    return;
  }
  ++g_idle_note_suppress;
  deferred_poll(ctx, true, target);
  --g_idle_note_suppress;
}

void overlay_post_dispatch_irq_pump(CPUState* ctx) {
  const OverlayLoaderEnv& env = overlay_loader_env();
  if (!env.irq_post_pump || overlay_shadow_in_progress()) return;
  if (env.irq_budget) {
    const uint64_t now = psx_get_cycle_count();
    if (s_irq_last_check != ~0ull && now - s_irq_last_check < env.irq_budget) {
      ++s_irq.suppressed_total;
      return;
    }
    s_irq_last_check = now;
  }
  if (ctx->pc) psx_check_interrupts_at(ctx, ctx->pc);
  else psx_check_interrupts(ctx);
}

void psx_native_bad_entry(CPUState*, uint32_t owner, uint32_t pc) {
  ++g_native_bad_entry_reports;
  g_native_bad_entry = 1;
  g_native_bad_entry_owner = owner;
  g_native_bad_entry_pc = pc;
}

void overlay_loader_note_code_write() {
  if (++s_lazy_watched_code_gen == 0) {
    overlay_dispatch_clear_miss_cache();
    s_lazy_watched_code_gen = 1;
  }
}

void overlay_loader_active_write_check(uint32_t addr, uint32_t size) {
  const uint64_t lo = addr & kPhysMask, hi = lo + size;
  for (int d = 0; d < s_active_depth; ++d) {
    OverlayCandidate& c = *overlay_cand_mut(s_active_stack[d]);
    if (c.state == OVERLAY_CAND_BLACKLISTED) continue;
    bool hit = false;
    for (int r = 0; r < c.nranges && !hit; ++r)
      hit = c.range_start[r] < hi && lo < static_cast<uint64_t>(c.range_start[r]) + c.range_len[r];
    if (!hit) continue;
    if (c.state == OVERLAY_CAND_VALID) overlay_valid_count_add(-1);
    c.state = OVERLAY_CAND_BLACKLISTED;
    ++s_ctr.selfmod_blacklisted;
    s_ctr.selfmod_addr = addr;
    s_ctr.selfmod_size = size;
    s_ctr.selfmod_pc = g_debug_last_store_pc;
    loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.addr, addr);
  }
}

void overlay_loader_resync_validation_after_restore() {
  for (int i = 0; i < overlay_cand_count(); ++i) overlay_cand_mut(i)->val_gen -= 0x80000000u;
}

void overlay_loader_shadow_escape_fixup(uint64_t target_epoch) {
  if (void (*f)() = g_overlay_flush_pending_cycles) f();
  g_overlay_flush_pending_cycles = nullptr;
  // Only a jump to a handler armed before the run unwinds through it.
  if (overlay_shadow_in_progress() && overlay_shadow_start_epoch() >= target_epoch) shadow_escape_cleanup();
}

void overlay_loader_shadow_scheduler_escape_fixup() {
  if (void (*f)() = g_overlay_flush_pending_cycles) f();
  g_overlay_flush_pending_cycles = nullptr;
  if (overlay_shadow_in_progress()) shadow_escape_cleanup();
}

OverlayIrqSuppressSaved overlay_irq_suppress_save() {
  return {s_irq_suppress, s_irq_rate_limit, s_irq_call_count, s_irq.suppressed, s_irq.suppressed_total};
}

void overlay_irq_suppress_restore(const OverlayIrqSuppressSaved& saved) {
  s_irq_suppress = saved.flag;
  s_irq_rate_limit = saved.rate_limit;
  s_irq_call_count = saved.call_count;
  s_irq.suppressed = saved.suppressed;
  s_irq.suppressed_total = saved.suppressed_total;
}

int overlay_loader_set_irq_suppress(int flag, uint32_t rate_limit) {
  s_irq_suppress = flag ? 1 : 0;
  s_irq_rate_limit = rate_limit;
  s_irq_call_count = 0;
  s_irq.suppressed_total = 0;
  return s_irq_suppress;
}

void overlay_loader_get_irq_suppress(int* out_flag, uint32_t* out_rate_limit, uint64_t* out_suppressed) {
  if (out_flag) *out_flag = s_irq_suppress;
  if (out_rate_limit) *out_rate_limit = s_irq_rate_limit;
  if (out_suppressed) *out_suppressed = s_irq.suppressed_total;
}

void overlay_loader_get_ci_skip_diag(uint64_t* in_unit, uint64_t* suppressed, uint64_t* nothing_pending,
                                     uint64_t* masked, uint64_t* not_needed, uint64_t* entered) {
  if (in_unit) *in_unit = s_irq.in_unit;
  if (suppressed) *suppressed = s_irq.suppressed;
  if (nothing_pending) *nothing_pending = s_irq.nothing_pending;
  if (masked) *masked = s_irq.masked;
  if (not_needed) *not_needed = s_irq.not_needed;
  if (entered) *entered = s_irq.entered;
}

int overlay_loader_call_unit_depth() { return g_call_unit_depth; }

int overlay_unit_defer_enabled() {
  static const int on = [] {
    const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
    return !(v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N' || v[0] == 'f' || v[0] == 'F'));
  }();
  return on;
}

// --- Cache upkeep and readings ------------------------------------------------

void overlay_dispatch_clear_miss_cache() { std::memset(s_lazy_miss_cache, 0, sizeof s_lazy_miss_cache); }
void overlay_dispatch_forget_probed() { s_nchecked = 0; }
void overlay_dispatch_reset_range_cache() { std::memset(s_range_pc_cache, 0, sizeof s_range_pc_cache); }

int overlay_dispatch_probed_regions(uint32_t* out, int n) {
  for (int i = 0; out && i < n && i < s_nchecked; ++i) out[i] = s_checked[i];
  return s_nchecked;
}

const OverlayDispatchCounters& overlay_dispatch_counters() { return s_ctr; }

OverlayLoaderReportCounters overlay_loader_report_counters() {
  return {s_ctr.native,        s_ctr.interpreted,   s_ctr.stale_passed,     s_ctr.invalidations,
          s_ctr.revalidations, s_ctr.last_crc,      s_ctr.module_file_found};
}
const OverlayIrqCounters& overlay_irq_counters() { return s_irq; }

const OverlayNativeRingRecord* overlay_native_ring_last() {
  return s_nring_seq ? &s_nring[(s_nring_pos + kRingCap - 1) & (kRingCap - 1)] : nullptr;
}

const OverlayNativeRingRecord* overlay_native_ring_newest(int k) {
  if (k < 0 || static_cast<uint64_t>(k) >= s_nring_seq || k >= kRingCap) return nullptr;
  return &s_nring[(s_nring_pos + kRingCap - 1 - static_cast<uint32_t>(k)) & (kRingCap - 1)];
}

void overlay_dispatch_take_hot(uint32_t* addr, uint32_t* count) {
  int best = -1;
  for (int i = 0; i < kHotSlots; ++i)
    if (s_native_hot[i].count && (best < 0 || s_native_hot[i].count > s_native_hot[best].count)) best = i;
  if (addr) *addr = best >= 0 ? s_native_hot[best].addr : 0;
  if (count) *count = best >= 0 ? s_native_hot[best].count : 0;
  for (HotSlot& h : s_native_hot) h.count = 0;
}

int overlay_native_ring_count(uint32_t addr) {
  const uint64_t n = s_nring_seq < kRingCap ? s_nring_seq : kRingCap;
  const uint32_t phys = addr & kPhysMask;
  int count = 0;
  for (uint64_t i = 0; i < n; ++i) count += s_nring[i].addr == phys;
  return count;
}

void overlay_dispatch_reset_for_test() {
  overlay_dispatch_clear_miss_cache();
  overlay_dispatch_reset_range_cache();
  s_nchecked = 0;
  s_active_depth = 0;
  s_native_inprogress = 0;
  s_nring_pos = 0;
  s_nring_seq = 0;
  std::memset(s_native_hot, 0, sizeof s_native_hot);
  s_ctr = OverlayDispatchCounters{};
  s_irq = OverlayIrqCounters{};
  s_irq_call_count = 0;
  s_irq_last_check = ~0ull;
  s_lazy_watched_code_gen = 1;
  g_call_unit_depth = 0;
  g_native_bad_entry = 0;
  g_overlay_flush_pending_cycles = nullptr;
  overlay_shadow_reset_for_test();
}
