// The shadow comparison of native overlay code against the interpreter (see
// overlay/overlay_shadow_diff.h): the two runs, the comparison, graduation,
// the divergence records, the thread-switch bail, the escape clean-up and
// the JSON dumps.
//
// The escape clean-up runs after a long jump out of the middle of a run, so
// the run keeps everything it must restore in file statics, never in owning
// locals.
#include "overlay/overlay_shadow_diff.h"

#include <climits>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interpreter.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "devices/gte.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"


namespace {

// Strips the segment bits so that different views of one address compare equal: 0x80012340 and
// 0xA0012340 both give 0x00012340.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

using ull = unsigned long long;

// The switches and hooks a run changes, as they were at its start.
struct Saved {
  int native_exec;
  OverlayIrqSuppressSaved irq;
  int mmio_watch;
  int32_t exec_phase;
  int32_t call_bail;
  uint32_t current_func;
};

// The full register picture of the first divergence; captured stays 1 until the reset, so later
// divergences do not overwrite it.
struct Detail {
  int captured;
  uint32_t addr;
  uint32_t native[32], interp[32];
  uint32_t hi_native, hi_interp, lo_native, lo_interp;
};

int s_diff_mode = 0;
// Set for the whole run, reference part included; s_shadow_cand is narrower and holds an index
// only while native_part executes the candidate.
int s_in_shadow = 0;
int s_shadow_cand = -1;  // running natively now
uint64_t s_start_epoch = 0;
int s_sched_bail = 0;
Saved s_saved;
// What the run has open, for the escape clean-up.
int s_gte_open = 0;
int s_cycle_replay_open = 0;
// The live cycle batch, put aside while the replay clock runs.
uint32_t s_batch = 0, s_batch_limit = 0;

uint64_t s_calls = 0;
uint64_t s_divergences = 0;
// Runs that ended without a comparison: a recorder refused, the recording failed or an exception
// was seen. They are also counted in s_calls and leave the candidate's passes as they were.
uint64_t s_skipped = 0;
uint32_t s_escapes = 0;
uint32_t s_escapes_native = 0;

OverlayShadowDivergence s_sdiv[kOverlayShadowRecordCap];
int s_nsdiv = 0;
Detail s_detail;

// The copies are large (the whole context); file statics keep them off the
// guest's native stack and out of the way of the long jump.
CPUState s_input;
CPUState s_interp;
CPUState s_native;

// Ranges are half open and their ends are 64-bit, so the sum cannot wrap. Physical 0x10000 with
// length 0x100 ends at 0x10100 and does not overlap a range that starts there.
bool ranges_overlap(const OverlayCandidate& a, const OverlayCandidate& b) {
  for (int i = 0; i < a.nranges; ++i) {
    const uint64_t a0 = a.range_start[i] & kPhysMask, a1 = a0 + a.range_len[i];
    for (int j = 0; j < b.nranges; ++j) {
      const uint64_t b0 = b.range_start[j] & kPhysMask, b1 = b0 + b.range_len[j];
      if (a0 < b1 && b0 < a1) return true;
    }
  }
  return false;
}

void save_switches() {
  s_saved.native_exec = overlay_loader_get_native_exec();
  s_saved.irq = overlay_irq_suppress_save();
  s_saved.mmio_watch = g_shadow_mmio_watch;
  s_saved.exec_phase = g_exec_phase;
  s_saved.call_bail = g_psx_call_bail;
  s_saved.current_func = g_debug_current_func_addr;
}

// The values the native part may have moved: function address, poll
// counters and the call-bail flag.
void restore_after_native() {
  g_debug_current_func_addr = s_saved.current_func;
  overlay_irq_suppress_restore(s_saved.irq);
  g_psx_call_bail = s_saved.call_bail;
}

// Closes each way out of a run. The interrupt state is restored here as well as in
// restore_after_native, because the early exits of run_shadow_diff skip that function.
void end_run() {
  overlay_loader_set_native_exec(s_saved.native_exec);
  overlay_irq_suppress_restore(s_saved.irq);
  s_in_shadow = 0;
}

// Used for divergences and for escapes from native code alike, so device_touch set here does not
// prove that a device was accessed. The candidate's state is left to record_divergence.
void retire(OverlayCandidate& c) {
  c.diff_passes = 0;
  c.device_touch = 1;
}

// Kind 0 means agreement, so each kind of difference must be non-zero. index stays -1 for single
// values, and reg is set only for a general register.
struct Compared {
  int32_t kind = 0;
  int32_t index = -1;
  int32_t reg = -1;
  uint32_t native = 0, interp = 0;
};

// The first difference between the native copy and the interpreted result,
// in the order of the kinds; kind 0 when they agree.
Compared compare(const CPUState& n, const CPUState& i, uint64_t dn, uint64_t di) {
  Compared r;
  auto set = [&r](int32_t kind, int32_t index, uint32_t nv, uint32_t iv) {
    r.kind = kind;
    r.index = index;
    r.native = nv;
    r.interp = iv;
    return r;
  };
  if (n.pc != i.pc) return set(OVERLAY_SHADOW_PC, -1, n.pc, i.pc);
  for (int k = 0; k < 32; ++k)
    if (n.gpr[k] != i.gpr[k]) {
      r.reg = k;
      return set(OVERLAY_SHADOW_GPR, k, n.gpr[k], i.gpr[k]);
    }
  if (n.hi != i.hi) return set(OVERLAY_SHADOW_HI, -1, n.hi, i.hi);
  if (n.lo != i.lo) return set(OVERLAY_SHADOW_LO, -1, n.lo, i.lo);
  // The bank number is added to the COP0 kind, so the kinds for the GTE data and control banks
  // must follow it directly, in this order.
  const uint32_t* banks[3][2] = {{n.cop0, i.cop0}, {n.gte_data, i.gte_data}, {n.gte_ctrl, i.gte_ctrl}};
  for (int b = 0; b < 3; ++b)
    for (int k = 0; k < 32; ++k)
      if (banks[b][0][k] != banks[b][1][k])
        return set(OVERLAY_SHADOW_COP0 + b, k, banks[b][0][k], banks[b][1][k]);
  if (n.muldiv_ready_cycle != i.muldiv_ready_cycle)
    return set(OVERLAY_SHADOW_MULDIV_READY, -1, uint32_t(n.muldiv_ready_cycle), uint32_t(i.muldiv_ready_cycle));
  if (n.gte_ready_cycle != i.gte_ready_cycle)
    return set(OVERLAY_SHADOW_GTE_READY, -1, uint32_t(n.gte_ready_cycle), uint32_t(i.gte_ready_cycle));
  for (int k = 0; k < 33; ++k)
    if (n.delay[k] != i.delay[k]) return set(OVERLAY_SHADOW_DELAY, k, n.delay[k], i.delay[k]);
  if (n.slot != i.slot) return set(OVERLAY_SHADOW_SLOT, -1, n.slot, i.slot);
  if (n.prev_slot != i.prev_slot) return set(OVERLAY_SHADOW_PREV_SLOT, -1, n.prev_slot, i.prev_slot);
  if (n.pending_load_reg != i.pending_load_reg)
    return set(OVERLAY_SHADOW_PENDING_REG, -1, n.pending_load_reg, i.pending_load_reg);
  if (n.pending_latency != i.pending_latency)
    return set(OVERLAY_SHADOW_PENDING_LATENCY, -1, uint32_t(n.pending_latency), uint32_t(i.pending_latency));
  // Cycles come last, so a timing difference is reported only when all the state above agrees.
  // These two values are cut to 32 bits; the record keeps the full counts in cycle_native and
  // cycle_interp.
  if (dn != di) return set(OVERLAY_SHADOW_CYCLES, -1, uint32_t(dn), uint32_t(di));
  return r;
}

// The first replay mismatch as the trace replay reported it.
struct ReplayEnd {
  int ok = 0;
  int32_t consumed = 0;
  uint32_t kind = 0, pc = 0, addr = 0, expected = 0, actual = 0;
};

void record_divergence(OverlayCandidate& c, const Compared& d, uint64_t dn, uint64_t di, int32_t trace_ops,
                       const ReplayEnd& re) {
  // Counting and retiring come before the capacity checks further down, so a divergence takes
  // effect on the candidate even when no record can be stored.
  ++s_divergences;
  retire(c);
  // The kind alone is not enough: when a register differs and a thread switch also bailed, compare
  // reports the register, yet the candidate must still be blacklisted.
  if (d.kind == OVERLAY_SHADOW_SCHEDULER_BAIL || s_sched_bail) {
    // Only a change out of VALID lowers the count, so a candidate in another state is not
    // subtracted.
    if (c.state == OVERLAY_CAND_VALID) overlay_valid_count_add(-1);
    c.state = OVERLAY_CAND_BLACKLISTED;
    loader_log("blacklist shadow scheduler divergence 0x%08X", c.addr);
  }
  if (!s_detail.captured) {
    s_detail.captured = 1;
    s_detail.addr = c.addr;
    std::memcpy(s_detail.native, s_native.gpr, sizeof s_detail.native);
    std::memcpy(s_detail.interp, s_interp.gpr, sizeof s_detail.interp);
    s_detail.hi_native = s_native.hi;
    s_detail.hi_interp = s_interp.hi;
    s_detail.lo_native = s_native.lo;
    s_detail.lo_interp = s_interp.lo;
  }
  if (s_nsdiv >= kOverlayShadowRecordCap) return;
  // Counts by address rather than by candidate, so several candidates with the same entry share
  // one allowance and cannot fill the table.
  int same = 0;
  for (int i = 0; i < s_nsdiv; ++i) same += s_sdiv[i].addr == c.addr;
  if (same >= kOverlayShadowPerAddrCap) return;
  OverlayShadowDivergence& r = s_sdiv[s_nsdiv++];
  r = OverlayShadowDivergence{};
  r.seq = s_calls;
  r.addr = c.addr;
  r.kind = d.kind;
  r.index = d.index;
  r.reg = d.reg;
  r.reg_native = d.native;
  r.reg_interp = d.interp;
  r.hi = d.kind == OVERLAY_SHADOW_HI;
  r.lo = d.kind == OVERLAY_SHADOW_LO;
  r.ram_off = -1;
  r.cycle_native = dn;
  r.cycle_interp = di;
  r.trace_ops = uint32_t(trace_ops);
  r.replay_ops = uint32_t(re.consumed);
  r.trace_kind = int32_t(re.kind);
  r.trace_pc = re.pc;
  r.trace_addr = re.addr;
  r.trace_expected = re.expected;
  r.trace_actual = re.actual;
}

// The native part on s_native; true when the native function ran.
bool native_part(int ci, uint64_t start, uint32_t ret) {
  OverlayCandidate& c = *overlay_cand_mut(ci);
  // Each recorder is opened only if the one before it accepted, and the function runs only when
  // all four are open. GTE replay is closed here; the caller ends the others, and the two statics
  // tell the escape clean-up what is still open.
  const int trace = ls_shadow_replay_begin();
  const int icache = trace && psx_icache_shadow_replay_begin();
  s_cycle_replay_open = icache && psx_cycle_replay_begin(start);
  s_gte_open = s_cycle_replay_open && gte_replay_side_effects_begin();
  const bool ran = s_gte_open != 0;
  if (ran) {
    s_shadow_cand = ci;
    // Flushes through the outgoing hook before the swap, so cycles pending there are not left to
    // the module's own hook.
    if (void (*f)() = g_overlay_flush_pending_cycles) f();
    void (*const saved_flush)() = g_overlay_flush_pending_cycles;
    g_overlay_flush_pending_cycles = overlay_dll_flush(c.dll);
    g_exec_phase = 2;
    c.fn(&s_native);
    // The hook is now the module's: cycles its function left pending must be flushed before the
    // old hook returns, or they would be missing from the native total.
    if (void (*f)() = g_overlay_flush_pending_cycles) f();
    g_overlay_flush_pending_cycles = saved_flush;
    g_exec_phase = s_saved.exec_phase;
    // A non-zero pc after the call names code still to be run before the function is back at its
    // caller. The return test ignores segment bits: pc 0x80010000 and ret 0xA0010000 differ only
    // in 0x20000000, which the mask removes. The step limit ends a chain that never returns.
    for (int steps = 0; s_native.pc != 0 && !g_psx_call_bail && ((s_native.pc ^ ret) & kPhysMask) != 0 &&
                        steps < kOverlayShadowMaxSteps;
         ++steps) {
      const uint32_t pc = s_native.pc;
      // Cleared before the dispatch, so the loop goes on only if the dispatched code stores a new
      // target.
      s_native.pc = 0;
      g_exec_phase = 3;
      psx_dispatch_call(&s_native, pc, ret);
      g_exec_phase = s_saved.exec_phase;
    }
    s_shadow_cand = -1;
    gte_replay_side_effects_end();
    s_gte_open = 0;
  }
  return ran;
}

}  // namespace

int overlay_loader_set_diff_mode(int flag) { return s_diff_mode = flag ? 1 : 0; }
int overlay_loader_get_diff_mode() { return s_diff_mode; }

// Without an address, or with address 0, every candidate is selected. Otherwise a candidate
// qualifies by its entry, by a range that contains the address, or by overlapping another
// candidate listed under that address.
int cand_selected_for_diff(const OverlayCandidate* c) {
  const OverlayLoaderEnv& env = overlay_loader_env();
  if (!c) return 0;
  if (!env.diff_addr_set || env.diff_addr == 0) return 1;
  const uint32_t a = env.diff_addr & kPhysMask;
  if ((c->addr & kPhysMask) == a || overlay_ranges_contain(c->range_start, c->range_len, c->nranges, a)) return 1;
  for (int i = overlay_cand_first(a); i >= 0; i = overlay_cand(i)->next)
    if (overlay_cand(i) != c && ranges_overlap(*overlay_cand(i), *c)) return 1;
  return 0;
}

int overlay_shadow_wants(const OverlayCandidate* c, uint32_t pc) {
  // The lowest 64 KiB are left out: pc 0xFFFF is refused and 0x10000 goes on to the candidate
  // test.
  if (!s_diff_mode || pc <= 0xFFFFu || !cand_selected_for_diff(c)) return 0;
  const OverlayLoaderEnv& env = overlay_loader_env();
  // With an address chosen, graduation is ignored and the selected candidates are compared on each
  // call; without one, a candidate drops out once it has enough passes.
  return (env.diff_addr_set && env.diff_addr != 0) || c->diff_passes < kOverlayShadowGraduation;
}

// On each normal path ctx ends with the interpreter's result; the native function works on
// s_native, so its register state never reaches the guest's context. Everything changed on the way
// is kept in statics, since a long jump may leave through shadow_escape_cleanup.
void run_shadow_diff(CPUState* ctx, int ci, uint32_t pc) {
  OverlayCandidate& c = *overlay_cand_mut(ci);
  // 1. Into the shadow: no native execution, no interrupt polls from native
  // code, the switches saved.
  s_in_shadow = 1;
  s_start_epoch = psx_exception_setjmp_epoch();
  save_switches();
  // A copy is altered, so s_saved.irq keeps the original values for the restores.
  OverlayIrqSuppressSaved quiet = s_saved.irq;
  quiet.flag = 1;
  quiet.rate_limit = 0;
  overlay_irq_suppress_restore(quiet);
  // Stays off during the native part too. The candidate is called directly through c.fn, so this
  // does not prevent it from running.
  overlay_loader_set_native_exec(0);
  s_sched_bail = 0;

  // 2. The input state.
  s_input = *ctx;
  // Taken from the input copy: the reference run may change ra in ctx, and both parts must return
  // to the same address.
  const uint32_t ret = s_input.gpr[PSX_REG_RA];
  const uint64_t start = psx_get_cycle_count();

  // 3. Recording, or a plain interpreted run when either recorder refuses.
  const int icache = psx_icache_shadow_record_begin();
  // The trace recorder is tried only after the instruction cache one. The guest still needs the
  // call carried out, so on a refusal it is interpreted without recording, and the abort below
  // drops a cache recording that had begun.
  if (!icache || !ls_shadow_record_begin()) {
    dirty_ram_dispatch(ctx, pc, ret);
    ++s_calls;
    ++s_skipped;
    psx_icache_shadow_abort();
    end_run();
    return;
  }

  // 4. The reference run on the real context.
  dirty_ram_dispatch(ctx, pc, ret);
  int32_t trace_ops = 0, saw_exception = 0;
  const int recorded = ls_shadow_record_end(&trace_ops, &saw_exception);
  ++s_calls;
  s_interp = *ctx;
  // Read before the replay clock is opened, so this is the time of the reference run alone.
  const uint64_t end_interp = psx_get_cycle_count();
  const uint64_t di = end_interp - start;

  // 5. Nothing to replay.
  if (!recorded || saw_exception) {
    ++s_skipped;
    psx_icache_shadow_abort();
    end_run();
    return;
  }

  // 6. The native part on a copy of the input. The live batch is put aside
  // so the replay clock starts exactly at the start cycle.
  s_batch = g_psx_cyc_batch;
  // Both batch values go into statics rather than locals, because an escape from the native part
  // has to put them back.
  s_batch_limit = g_psx_cyc_batch_limit;
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  s_native = s_input;
  // Zero means no transfer is pending; native_part treats a value left here by the function as
  // code still to be dispatched.
  s_native.pc = 0;
  const bool ran = native_part(ci, start, ret);
  const int sched_bail = s_sched_bail;
  // The clock may be open even when the GTE refused and nothing ran, so it is closed by its own
  // flag and not by ran.
  const uint64_t end_native = s_cycle_replay_open ? psx_cycle_replay_end() : 0;
  s_cycle_replay_open = 0;
  g_psx_cyc_batch = s_batch;
  g_psx_cyc_batch_limit = s_batch_limit;
  psx_icache_shadow_replay_end();
  ReplayEnd re;
  // Called whether or not the native part ran; a replay that did not match, or could not be
  // opened, comes back as not ok.
  re.ok = ls_shadow_replay_end(&re.consumed, &re.kind, &re.pc, &re.addr, &re.expected, &re.actual);
  psx_icache_shadow_abort();
  restore_after_native();
  const uint64_t dn = ran ? end_native - start : 0;

  // 7. The comparison.
  Compared d;
  // Without a complete replay s_native may be the untouched input or a state reached on wrong
  // data, so the copies are not compared and the values stay 0.
  if (!re.ok || !ran) {
    d.kind = OVERLAY_SHADOW_NO_REPLAY;
  } else {
    d = compare(s_native, s_interp, dn, di);
    // Equal state is not a pass if a thread switch cut the native part short; the bail becomes a
    // divergence of its own.
    if (d.kind == 0 && sched_bail) d.kind = OVERLAY_SHADOW_SCHEDULER_BAIL;
  }
  if (d.kind == 0) {
    // The count stops at the graduation limit, which candidates chosen by address would otherwise
    // pass, as they are compared without end.
    if (c.diff_passes < kOverlayShadowGraduation) ++c.diff_passes;
  } else {
    // 8. A divergence retires the candidate.
    record_divergence(c, d, dn, di, trace_ops, re);
  }
  // 9. Out of the shadow.
  end_run();
}

int overlay_shadow_in_progress() { return s_in_shadow; }
int overlay_shadow_running_candidate() { return s_shadow_cand; }
uint64_t overlay_shadow_start_epoch() { return s_start_epoch; }

// Answers 0 during the reference run, where no candidate index is set. In the native part the
// raised call-bail flag ends the dispatch loop, and s_sched_bail makes the run a divergence
// whatever the comparison finds.
int overlay_loader_shadow_native_thread_switch_bail() {
  if (!s_in_shadow || s_shadow_cand < 0) return 0;
  s_sched_bail = 1;
  g_psx_call_bail = 1;
  return 1;
}

// Undoes whatever the interrupted run had open, GTE first and then the clock, as in a normal run.
// It works from the statics alone, because the frames of the run are gone.
void shadow_escape_cleanup() {
  // An escape during the reference run has no candidate index, so it retires nothing: the native
  // function had not started.
  if (s_shadow_cand >= 0) retire(*overlay_cand_mut(s_shadow_cand));
  const bool native = s_shadow_cand >= 0;
  if (s_gte_open) gte_replay_side_effects_end();
  s_gte_open = 0;
  if (s_cycle_replay_open) {
    // The replay time is discarded, since a run cut short has no total to compare.
    psx_cycle_replay_end();
    g_psx_cyc_batch = s_batch;
    g_psx_cyc_batch_limit = s_batch_limit;
  }
  s_cycle_replay_open = 0;
  psx_icache_shadow_abort();
  ls_shadow_abort();
  ++s_escapes;
  if (native) {
    ++s_escapes_native;
    gte_precision_speculative_end();
  }
  s_shadow_cand = -1;
  restore_after_native();
  end_run();
  // end_run leaves these two alone: a normal run resets the phase inside native_part, but a long
  // jump skips those lines.
  g_shadow_mmio_watch = s_saved.mmio_watch;
  g_exec_phase = s_saved.exec_phase;
}

void overlay_loader_get_shadow_summary(uint64_t* shadow_calls, uint64_t* divergences, uint32_t* first_addr) {
  if (shadow_calls) *shadow_calls = s_calls;
  if (divergences) *divergences = s_divergences;
  // The address comes from the first captured divergence and stays the same until the reset; 0
  // means none so far.
  if (first_addr) *first_addr = s_detail.captured ? s_detail.addr : 0;
}

int overlay_shadow_record_count() { return s_nsdiv; }
const OverlayShadowDivergence* overlay_shadow_record(int i) { return i >= 0 && i < s_nsdiv ? &s_sdiv[i] : nullptr; }

namespace {

constexpr int kShadowMargin = 200;
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// BoundedText counts in int, so a larger buffer is treated as INT_MAX bytes instead of turning
// into a negative size.
int text_size(size_t size) { return size < size_t(INT_MAX) ? int(size) : INT_MAX; }

}  // namespace

size_t overlay_loader_dump_shadow(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  BoundedText t(buf, text_size(size));
  // skipped_device is s_skipped, which also counts recorder refusals and exceptions;
  // interior_gated is the dispatcher's diff_refusals counter.
  t.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
        "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,"
        "\"records\":[",
        s_diff_mode, ull(s_calls), ull(s_divergences), ull(s_skipped), ull(overlay_dispatch_counters().diff_refusals),
        s_in_shadow, overlay_loader_get_native_exec(), s_escapes, s_escapes_native);
  // Stops while there is still room for the closing brackets, so a long list is shortened at a
  // record boundary.
  for (int i = 0; i < s_nsdiv && t.room() > kShadowMargin; ++i) {
    const OverlayShadowDivergence& r = s_sdiv[i];
    const bool fit = t.add_whole(
        3,
        "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
          "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
          "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,\"replay_ops\":%u,"
          "\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\",\"trace_expected\":\"0x%08X\","
          "\"trace_actual\":\"0x%08X\"}",
          i ? "," : "", ull(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp, r.hi, r.lo,
          static_cast<long long>(r.ram_off), r.ram_native, r.ram_interp, ull(r.cycle_native), ull(r.cycle_interp),
          r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr, r.trace_expected, r.trace_actual);
    // Later records are not tried once one does not fit, so the output holds the oldest records
    // without gaps.
    if (!fit) break;
  }
  t.add("]}");
  return size_t(t.len);
}

size_t overlay_loader_dump_shadow_detail(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  BoundedText t(buf, text_size(size));
  const Detail& d = s_detail;
  t.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", d.captured, d.captured ? d.addr : 0u);
  // Equal registers are skipped, so the comma cannot depend on r: if only a0 (4) and ra (31)
  // differ, a0 is written without a comma and ra with one.
  bool first = true;
  for (int r = 0; d.captured && r < 32 && t.room() > kShadowMargin; ++r) {
    if (d.native[r] == d.interp[r]) continue;
    if (!t.add_whole(130, "%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}",
                     first ? "" : ",", r, kRegNames[r], d.native[r], d.interp[r]))
      break;
    first = false;
  }
  t.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
        d.hi_native, d.hi_interp, d.lo_native, d.lo_interp);
  return size_t(t.len);
}

// The three context copies are not cleared, because a run fills each before reading it. Old
// records need no clearing either: s_nsdiv hides them, and a slot is zeroed when it is taken
// again.
void overlay_shadow_reset_for_test() {
  s_diff_mode = 0;
  s_in_shadow = 0;
  s_shadow_cand = -1;
  s_start_epoch = 0;
  s_sched_bail = 0;
  s_saved = Saved{};
  s_gte_open = 0;
  s_cycle_replay_open = 0;
  s_batch = s_batch_limit = 0;
  s_calls = s_divergences = s_skipped = 0;
  s_escapes = s_escapes_native = 0;
  s_nsdiv = 0;
  s_detail = Detail{};
  g_shadow_mmio_watch = 0;
}
