// The interpreter's lean loop: while the quiet path's conditions hold, a
// block runs through one small handler per instruction form, each ending in
// the fetch and dispatch of the next; and exec_one_fetched's one-at-a-time
// forms of the commonest instructions. Both share the handlers' helpers
// (the lean step, the straight forms' semantics), so they stay together.
#include "core/interpreter.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/interpreter_internal.h"
#include "core/psx_dispatch_chain.h"

using namespace interp_detail;

// The form index by the word rotated left 6 bits, whose low 12 bits are the
// opcode (bits 0-5) and the function field (bits 6-11): one lookup in place
// of the opcode test.
alignas(64) constexpr std::array<uint8_t, 4096> g_psx_form_of = [] {
  std::array<uint8_t, 4096> t{};
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t op = i & 63u, funct = i >> 6;
    t[i] = uint8_t(op ? op : 64u + funct);
  }
  return t;
}();

namespace interp_detail {
namespace {
// exec_one_fetched's variants out of line, so each is compiled for its own
// register needs.
template <bool Quiet, bool Deferred>
[[gnu::noinline]] int exec_one_variant(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_latched<Quiet, Deferred, false>(ctx, pc, insn, out_next, &callout);
}

// --- The lean loop ------------------------------------------------------------
// While the quiet path's conditions hold, the block runs through one small
// handler per instruction form, each ending in the fetch and dispatch of the
// next (a tail call), so each is compiled for its own few registers. The
// commonest forms are written out here, with their register roles known:
// the step, the latch and the executed-code mark as the quiet path makes
// them. An instruction whose cache tag misses makes the quiet path's steps
// before its fetch first (tag_miss). Every other form and every end other
// than a plain one go through the quiet path out of line and the loop's
// bookkeeping (lean_after); where the loop would leave the quiet path or
// fetch outside the first 2 MiB of RAM, the general loop carries on. The
// instruction count is added to *insns when the lean part ends (nothing
// reads it during a block).

namespace lean {

struct Run {
  // stop: the next count of instructions begun (n) at which the guard, the
  // recheck or the return to the entry is due (next_stop); left: stop - n,
  // so that each instruction's count and test are one decrement.
  int32_t left;
  uint32_t guard, stop;
  uint32_t branch_pc, branch_word, branch_target;
  int32_t saved_precise;
  bool in_slot, slot_call;
  uint32_t resume;
  // After a missed tag: the loaded register before the fetch (the latch's
  // comparison value for a load in the kernel area or the BIOS ROM).
  uint32_t pre_old;
  uint64_t* insns;
  uint32_t* end_pc;
  uint32_t* end_word;
  // The stand-in's run between chained blocks (exec_block_after), and the
  // blocks still to chain before the handlers return to the entry, less one.
  PsxChainInLoop* chain;
  int32_t chains_left;
  uint32_t first_stop;  // next_stop(1, guard), where each chained block starts
};
using Handler = int (*)(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run);

// The instructions begun in the block (n), and n set.
inline uint32_t run_n(const Run* run) { return run->stop - uint32_t(run->left); }
inline void set_run_n(Run* run, uint32_t n) { run->left = int32_t(run->stop - n); }

// Returned to the entry every 256 instructions and every 64 chained blocks
// with the next address in resume, so the handlers' chain of calls stays
// short where the compiler does not turn them into jumps.
constexpr int kResume = 100;
constexpr int32_t kChainsPerEntry = 64;

// The first count from n on at which something is due: the guard, or the
// next multiple of 256 (every return to the entry; the recheck's counts are
// multiples of 256 too).
inline uint32_t next_stop(uint32_t n, uint32_t guard) {
  const uint64_t at = (uint64_t(n) + 255u) & ~uint64_t(255u);
  return at < guard ? uint32_t(at) : guard;
}

// The handler sets by form index: [Pre][Slot]. Pre: the latch's step, the
// mark and the fetch made (tag_miss); Slot: the instruction runs in a delay
// slot (the next step ends the block).
using Forms = std::array<Handler, 128>;
extern const Forms kForms[2][2];

[[gnu::noinline]] int handover(CPUState* ctx, uint32_t c, Run* run) {
  const uint32_t n = run_n(run);
  *run->insns += n - 1;
  return block_loop(ctx,
                    BlockAt{c, n, run->in_slot, run->slot_call, run->saved_precise, run->branch_pc,
                            run->branch_word, run->branch_target},
                    run->guard, run->insns, run->end_pc, run->end_word);
}

[[gnu::noinline]] int finish(Run* run, uint32_t c, uint32_t w, bool transfer) {
  *run->insns += run_n(run);
  *run->end_pc = c;
  *run->end_word = w;
  return g_unsupported_seen ? 2 : transfer ? 3 : 1;
}

[[gnu::noinline]] int guard_exit(Run* run, uint32_t c) {
  *run->insns += run_n(run);
  *run->end_pc = c;
  return -1;
}

// The end of a delay slot and of the block: the branch's destination unless
// the slot's instruction redirected control (an exception, a thread switch,
// an interrupt taken by its poll, a bail), as run_delay_slot reports it.
// close_slot ends the slot and counts the block; report_branch names the
// branch as the block's end.
[[gnu::always_inline]] inline void close_slot(CPUState* ctx, Run* run, bool redirected) {
  ++g_dirty_ram_insns_run;
  if (!redirected) ctx->pc = run->branch_target;
  if (run->slot_call) [[unlikely]]
    end_slot_call(ctx, run->saved_precise);
  run->in_slot = false;
  *run->insns += run_n(run);
}
[[gnu::always_inline]] inline void report_branch(Run* run) {
  *run->end_pc = run->branch_pc;
  *run->end_word = run->branch_word;
}
[[gnu::always_inline]] inline int end_at_slot(CPUState* ctx, Run* run, bool redirected) {
  close_slot(ctx, run, redirected);
  report_branch(run);
  return g_unsupported_seen ? 2 : 3;
}
// After a slot instruction with result r.
[[gnu::noinline]] int slot_end(CPUState* ctx, Run* run, int r) {
  return end_at_slot(ctx, run, slot_redirected(ctx, r));
}
[[gnu::always_inline]] inline int dispatch(CPUState* ctx, uint32_t c, Run* run);

// slot_done's chain: Light where psx_chain_in_loop_light held, so the
// common path makes no call (and keeps no registers across one).
template <bool Light>
[[gnu::always_inline]] inline int slot_chain(CPUState* ctx, Run* run) {
  close_slot(ctx, run, false);
  const uint32_t next = psx_chain_in_loop<Light>(ctx, *run->chain);
  if (next == 0) {
    g_block_ended_quiet = true;
    report_branch(run);
    return 3;
  }
  run->stop = run->first_stop;
  set_run_n(run, 1);
  if (--run->chains_left < 0) [[unlikely]] {
    run->chains_left = kChainsPerEntry - 1;
    run->resume = next;
    return kResume;
  }
  return dispatch(ctx, next, run);
}
[[gnu::noinline]] int slot_chain_full(CPUState* ctx, Run* run) { return slot_chain<false>(ctx, run); }

// After a slot instruction that went on without calling out: the quiet
// path's conditions still hold, so the caller's chain may start the next
// block here. Every 64 chained blocks the handlers return to the entry.
// A chained block's end reports only its count (the end address and word
// are the last block's), and the next block starts with the quiet report
// and the unsupported mark still clear.
[[gnu::noinline]] int slot_done(CPUState* ctx, Run* run) {
  if (run->chain == nullptr || g_unsupported_seen) {
    g_block_ended_quiet = true;
    return end_at_slot(ctx, run, false);
  }
  if (!psx_chain_in_loop_light(*run->chain)) [[unlikely]]
    return slot_chain_full(ctx, run);
  return slot_chain<true>(ctx, run);
}

[[gnu::always_inline]] inline int slot_dispatch(CPUState* ctx, uint32_t c, Run* run);

// A word whose tag matches but which g_psx_icache_tm does not hold: its
// executed-code mark made where missing (before the handler's latch step;
// they touch different state), the word held, then its handler. A transfer
// in a delay slot goes to slot_transfer unmarked.
template <bool Slot>
[[gnu::noinline]] int tag_hit_unheld(CPUState* ctx, uint32_t c, uint32_t w, Run* run);

// A handler's entry: the latch's step. The word's mark is made (the dispatch
// found it held in g_psx_icache_tm, or tag_hit_unheld or tag_miss made it);
// with Pre (after a missed tag) the latch's step too.
template <bool Pre>
[[gnu::always_inline]] inline void lean_enter(CPUState* ctx, uint32_t insn) {
  if constexpr (!Pre) latch_pre<true>(ctx->gpr, insn);
}

// The loop's bookkeeping after any instruction (c, w) with its result.
[[gnu::noinline]] int lean_after(CPUState* ctx, uint32_t c, uint32_t w, int r, uint32_t next, bool callout,
                                 Run* run) {
  bool quiet = true;
  if (callout) quiet = quiet_deferred_ok();
  if (run->in_slot) return slot_end(ctx, run, r);
  if (r == kSlotPending || r == kSlotPendingCall) {
    run->slot_call = r == kSlotPendingCall;
    if (run->slot_call) {
      run->saved_precise = g_precise_mode;
      g_precise_mode = 1;
    }
    run->in_slot = true;
    run->branch_pc = c;
    run->branch_word = w;
    run->branch_target = next;
    if (!quiet) return handover(ctx, c + 4, run);
    return slot_dispatch(ctx, c + 4, run);
  }
  if (r != 0 || (callout && g_unsupported_seen)) return finish(run, c, w, is_transfer_word(w));
  const uint32_t n = run_n(run);
  if (n == run->stop) [[unlikely]] {
    if (n == run->guard) return guard_exit(run, next);
    if ((n & kQuietRecheckMask) == 0) quiet = quiet_deferred_ok();
    run->stop = next_stop(n + 1, run->guard);
  }
  set_run_n(run, n + 1);
  if (!quiet) return handover(ctx, next, run);
  return dispatch(ctx, next, run);
}

// The instruction through the quiet path, whole.
[[gnu::noinline]] int quiet_one(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  uint32_t next = 0;
  bool callout = false;
  const int r = exec_latched<true, true, true>(ctx, c, w, &next, &callout);
  return lean_after(ctx, c, w, r, next, callout, run);
}

// The instruction through the quiet path after the latch's step (its tag
// hit).
[[gnu::noinline]] int quiet_rest(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  uint32_t next = 0;
  bool callout = false;
  const int r = exec_after_latch<true, true, true, true>(ctx, c, w, &next, &callout);
  return lean_after(ctx, c, w, r, next, callout, run);
}

// The same for a load after a missed tag, whose fetch came after the
// latch's step and the reading of its register (run->pre_old).
[[gnu::noinline]] int quiet_rest_pre(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  uint32_t* const r = ctx->gpr;
  const uint32_t rt = (w >> 16) & 31u;
  const bool latched = latched_load(c, rt);
  uint32_t next = 0;
  bool callout = false;
  const int res = exec_insn<true, true, true, true>(ctx, c, w, &next, &callout);
  if (latched) latch_capture(r, rt, run->pre_old);
  return lean_after(ctx, c, w, res, next, callout, run);
}

[[gnu::noinline]] int recheck(CPUState* ctx, uint32_t c, Run* run) {
  if (!quiet_deferred_ok()) return handover(ctx, c, run);
  return dispatch(ctx, c, run);
}

// At the count run->stop, before the instruction at c (run->left ran out):
// the guard, the recheck or the return to the entry (past the guard's test,
// n is a multiple of 256), with n + 1 begun.
[[gnu::noinline]] int count_stop(CPUState* ctx, uint32_t c, Run* run) {
  const uint32_t n = run->stop;
  run->left = 0;
  if (n == run->guard) return guard_exit(run, c);
  run->stop = next_stop(n + 1, run->guard);
  set_run_n(run, n + 1);
  if ((n & kQuietRecheckMask) == 0) return recheck(ctx, c, run);
  run->resume = c;
  return kResume;
}

// After a straight instruction that went on to pc + 4 without calling out.
template <bool Slot>
[[gnu::always_inline]] inline int straight_next(CPUState* ctx, uint32_t pc, Run* run) {
  if constexpr (Slot) return slot_done(ctx, run);
  const uint32_t c = pc + 4;
  // left was 0: n is at the stop.
  if (--run->left < 0) [[unlikely]]
    return count_stop(ctx, c, run);
  return dispatch(ctx, c, run);
}

// An instruction whose cache tag missed: for a form written out, what the
// quiet path does before its step in the same order (the latch's step, a
// load's register read for the latch, the executed-code mark, the fetch),
// then the form's handler that leaves those out; the others through the
// quiet path whole.
[[gnu::noinline]] int tag_miss(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  const uint32_t i = psx_form_index(w);
  if (kForms[0][0][i] == quiet_one) return quiet_one(ctx, c, w, run);
  uint32_t* const r = ctx->gpr;
  latch_pre<true>(r, w);
  const uint32_t op = w >> 26, rt = (w >> 16) & 31u;
  const bool latched = op >= 0x20 && op <= 0x26 && latched_load(c, rt);
  run->pre_old = r[rt];
  mark_executed(c);
  const bool call = is_call_word(w);
  if (icache_miss_stays_quiet(ctx, c, call, true)) [[likely]]
    return kForms[1][run->in_slot][i](ctx, c, w, run);
  // The scheduler ran and the quiet path's conditions no longer hold: the
  // generic semantics, as the quiet path then runs them.
  uint32_t next = c + 4;
  const int32_t precise = g_precise_mode;
  if (call) g_precise_mode = 1;
  const int res = exec_stepped_generic(ctx, c, w, &next);
  if (call) g_precise_mode = precise;
  if (latched) latch_capture(r, rt, run->pre_old);
  return lean_after(ctx, c, w, res, next, true, run);
}

// The instruction at c with its word w (its tag not yet tested), in a delay
// slot or not.
// A transfer in a delay slot is not run (and not fetched into the cache):
// the slot sets hold slot_transfer for those forms, and a missed tag tests
// for one first.
[[gnu::noinline]] int slot_transfer(CPUState* ctx, uint32_t c, uint32_t w, Run* run);
template <bool Slot>
[[gnu::always_inline]] inline int run_word(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  if (psx_icache_entry(g_psx_icache_tm, c) != c) [[unlikely]] {
    if (psx_icache_entry(g_psx_icache_tv, c) == c) return tag_hit_unheld<Slot>(ctx, c, w, run);
    if (Slot && is_transfer_word(w)) return slot_transfer(ctx, c, w, run);
    return tag_miss(ctx, c, w, run);
  }
  return kForms[0][Slot][psx_form_index(w)](ctx, c, w, run);
}

// The handlers run words of the first 2 MiB only (so their executed-code
// test needs no range test); fetches from the RAM mirrors above it, the
// BIOS ROM or anywhere else go on in the general loop.
constexpr uint32_t kLeanFetchMask = 0x1FE00003u;

[[gnu::always_inline]] inline int dispatch(CPUState* ctx, uint32_t c, Run* run) {
  if ((c & kLeanFetchMask) != 0) [[unlikely]]
    return handover(ctx, c, run);
  return run_word<false>(ctx, c, fetch_word(c & 0x1FFFFCu), run);
}

[[gnu::noinline]] int slot_transfer(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  unsupported(c, w, PSX_UNSUPPORTED_DELAY_SLOT);
  ctx->pc = run->branch_target;
  if (run->slot_call) end_slot_call(ctx, run->saved_precise);
  run->in_slot = false;
  return finish(run, run->branch_pc, run->branch_word, false);
}

// The delay slot at c, its word fetched as run_delay_slot does.
[[gnu::always_inline]] inline int slot_word(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  return run_word<true>(ctx, c, w, run);
}
[[gnu::always_inline]] inline int slot_dispatch(CPUState* ctx, uint32_t c, Run* run) {
  if ((c & kLeanFetchMask) != 0) [[unlikely]]
    return handover(ctx, c, run);
  return slot_word(ctx, c, fetch_word(c & 0x1FFFFCu), run);
}

// The quiet path's step (step<true, true>) for an instruction whose
// register roles are Roles; link31 for the linking REGIMM forms. Without
// Deferred the charge is psx_cyc_charge_plain<false>; true when it moved
// the clock.
template <uint32_t Roles, bool Deferred = true>
[[gnu::always_inline]] inline bool lean_step(CPUState* ctx, uint32_t insn, bool link31 = false) {
  uint8_t* const d = ctx->delay;
  uint8_t& credit = d[ctx->slot];
  bool advanced = false;
  if (credit == 0) [[likely]]
    advanced = psx_cyc_charge_plain<Deferred>(1);
  else
    --credit;
  const uint32_t rs = (insn >> 21) & 31u, rt = (insn >> 16) & 31u, rd = (insn >> 11) & 31u;
  uint32_t any = 0;
  if constexpr ((Roles & RS) != 0) any |= d[rs];
  if constexpr ((Roles & RT) != 0) any |= d[rt];
  if constexpr ((Roles & RD) != 0) any |= d[rd];
  if constexpr ((Roles & R31) != 0) any |= d[31];
  if (link31) any |= d[31];
  if (any) [[unlikely]] {
    // The fields are taken from the word again here: sharing the addresses
    // computed for the test would hold three more registers through the
    // handler and make it save and restore registers on every entry.
    uint32_t w = insn;
    asm("" : "+r"(w));
    const uint32_t cs = (w >> 21) & 31u, ct = (w >> 16) & 31u, cd = (w >> 11) & 31u;
    if constexpr ((Roles & RS) != 0)
      if (cs) d[cs] = 0;
    if constexpr ((Roles & RT) != 0)
      if (ct) d[ct] = 0;
    if constexpr ((Roles & RD) != 0)
      if (cd) d[cd] = 0;
    if ((Roles & R31) != 0 || link31) d[31] = 0;
  }
  step_load_slot(ctx);
  return advanced;
}

enum class Op {
  kSll, kSrl, kSra, kSllv, kSrlv, kSrav, kSync, kMthi, kMtlo, kMult, kMultu, kDiv, kDivu,
  kAdd, kSub, kAnd, kOr, kXor, kNor, kSlt, kSltu,
  kAddi, kSlti, kSltiu, kAndi, kOri, kXori, kLui,
};

constexpr uint32_t roles_of(Op k) {
  switch (k) {
    case Op::kSll: case Op::kSrl: case Op::kSra: return RT | RD;
    case Op::kSync: return 0;
    case Op::kMthi: case Op::kMtlo: return RS;
    case Op::kMult: case Op::kMultu: case Op::kDiv: case Op::kDivu: return RS | RT;
    case Op::kAddi: case Op::kSlti: case Op::kSltiu: case Op::kAndi: case Op::kOri: case Op::kXori: return RS | RT;
    case Op::kLui: return RT;
    default: return RS | RT | RD;
  }
}

// A straight form's semantics after its step (r[0] made 0 by the caller).
template <Op K>
[[gnu::always_inline]] inline void alu(CPUState* ctx, uint32_t insn) {
  uint32_t* const r = ctx->gpr;
  const uint32_t rs = (insn >> 21) & 31u, rt = (insn >> 16) & 31u, rd = (insn >> 11) & 31u;
  const uint32_t sa = (insn >> 6) & 31u;
  const uint32_t simm = uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  const uint32_t uimm = insn & 0xFFFFu;
  const uint32_t a = r[rs], b = r[rt];
  if constexpr (K == Op::kSll) r[rd] = b << sa;
  if constexpr (K == Op::kSrl) r[rd] = b >> sa;
  if constexpr (K == Op::kSra) r[rd] = uint32_t(int32_t(b) >> sa);
  if constexpr (K == Op::kSllv) r[rd] = b << (a & 31u);
  if constexpr (K == Op::kSrlv) r[rd] = b >> (a & 31u);
  if constexpr (K == Op::kSrav) r[rd] = uint32_t(int32_t(b) >> (a & 31u));
  if constexpr (K == Op::kMthi) ctx->hi = a;
  if constexpr (K == Op::kMtlo) ctx->lo = a;
  if constexpr (K == Op::kMult) exec_mult(ctx, a, b);
  if constexpr (K == Op::kMultu) exec_multu(ctx, a, b);
  if constexpr (K == Op::kDiv) exec_div(ctx, a, b);
  if constexpr (K == Op::kDivu) exec_divu(ctx, a, b);
  if constexpr (K == Op::kAdd) r[rd] = a + b;
  if constexpr (K == Op::kSub) r[rd] = a - b;
  if constexpr (K == Op::kAnd) r[rd] = a & b;
  if constexpr (K == Op::kOr) r[rd] = a | b;
  if constexpr (K == Op::kXor) r[rd] = a ^ b;
  if constexpr (K == Op::kNor) r[rd] = ~(a | b);
  if constexpr (K == Op::kSlt) r[rd] = int32_t(a) < int32_t(b) ? 1u : 0u;
  if constexpr (K == Op::kSltu) r[rd] = a < b ? 1u : 0u;
  if constexpr (K == Op::kAddi) r[rt] = a + simm;
  if constexpr (K == Op::kSlti) r[rt] = int32_t(a) < int32_t(simm) ? 1u : 0u;
  if constexpr (K == Op::kSltiu) r[rt] = a < simm ? 1u : 0u;
  if constexpr (K == Op::kAndi) r[rt] = a & uimm;
  if constexpr (K == Op::kOri) r[rt] = a | uimm;
  if constexpr (K == Op::kXori) r[rt] = a ^ uimm;
  if constexpr (K == Op::kLui) r[rt] = uimm << 16;
}

template <Op K, bool Pre = false, bool Slot = false>
int straight(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  if (K == Op::kSll && insn == 0) {
    // NOP: its fields all name register 0, whose credit it leaves.
    lean_step<0>(ctx, insn);
  } else {
    lean_step<roles_of(K)>(ctx, insn);
    alu<K>(ctx, insn);
  }
  r[0] = 0;
  return straight_next<Slot>(ctx, pc, run);
}

// exec_one_fetched's tag test: true on a hit, with pc's executed-code mark
// made (the word then held in g_psx_icache_tm). The one-at-a-time forms run
// after it.
inline bool one_tag_hit(uint32_t pc) {
  uint32_t& held = psx_icache_entry(g_psx_icache_tm, pc);
  if (held == pc) [[likely]]
    return true;
  if (psx_icache_entry(g_psx_icache_tv, pc) != pc) return false;
  mark_executed(pc);
  held = pc;
  return true;
}

// A one-at-a-time form's entry: the latch's step, the next address and the
// step for an instruction with register roles Roles. False where the charge
// (not deferred) moved the clock and the scheduler changed the modes the
// quiet path leaves out: the generic semantics then run the instruction.
template <uint32_t Roles, bool Deferred>
[[gnu::always_inline]] inline bool one_enter(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  latch_pre<true>(ctx->gpr, insn);
  *out_next = pc + 4;
  const bool advanced = lean_step<Roles, Deferred>(ctx, insn);
  return Deferred || !advanced || quiet_flags_ok();
}

// The same form as exec_one_fetched's quiet path runs it (its tag hit),
// with the charge deferred or not.
using OneHandler = PsxOneForm;
template <Op K, bool Deferred>
[[gnu::always_inline]] inline int one_body(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  uint32_t* const r = ctx->gpr;
  if (!one_enter<roles_of(K), Deferred>(ctx, pc, insn, out_next)) [[unlikely]]
    return exec_switch_generic(ctx, pc, insn, out_next);
  alu<K>(ctx, insn);
  r[0] = 0;
  return 0;
}
template <Op K, bool Deferred>
[[gnu::noinline]] int one(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  return one_body<K, Deferred>(ctx, pc, insn, out_next);
}

// True when a charge of n cycles, not deferred, only grows the batch: it is
// open and stays short of its limit. The charge is then the deferred one.
inline bool charge_stays_in_batch(uint32_t n) {
  const uint32_t b = g_psx_cyc_batch;
  return b != 0 && b + n < g_psx_cyc_batch_limit;
}

// one<K, false> where its charge (one cycle at most) would only grow the
// batch: the deferred form, the same there, which calls nothing.
template <Op K>
int one_open(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  if (!charge_stays_in_batch(1)) [[unlikely]]
    return one<K, false>(ctx, pc, insn, out_next);
  return one_body<K, true>(ctx, pc, insn, out_next);
}

// The value an aligned LW, LH or LHU reads from RAM at addr.
template <LoadKind K, bool Signed>
[[gnu::always_inline]] inline uint32_t ram_load_value(uint32_t addr) {
  if constexpr (K == LoadKind::kWord) return psx_ram_peek_word(addr);
  const uint32_t h = psx_ram_peek_half(addr) & 0xFFFFu;
  return Signed ? uint32_t(int32_t(int16_t(h))) : h;
}

// LW, LH and LHU from RAM, aligned, as exec_one_fetched's quiet path runs
// them (their tag hit); other addresses through the quiet path's rest. Where
// the charge (not deferred) moved the clock, the hooks the quiet path then
// applies follow.
template <LoadKind K, bool Signed, bool Deferred>
[[gnu::noinline]] int one_load(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  uint32_t* const r = ctx->gpr;
  latch_pre<true>(r, insn);
  const uint32_t rs = (insn >> 21) & 31u, rt = (insn >> 16) & 31u;
  const uint32_t addr = r[rs] + uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  constexpr uint32_t kAlign = K == LoadKind::kWord ? 3u : 1u;
  if ((addr & (0x1F800000u | kAlign)) != 0) [[unlikely]] {
    bool callout = false;
    return exec_after_latch<true, Deferred, false, true>(ctx, pc, insn, out_next, &callout);
  }
  *out_next = pc + 4;
  const bool latched = latched_load(pc, rt);
  const uint32_t old = r[rt];
  const bool advanced = psx_load_fast_timing_plain<Deferred>(ctx, int(rt), rs);
  uint32_t v = ram_load_value<K, Signed>(addr);
  if (advanced) [[unlikely]] {
    if (K == LoadKind::kWord && g_interp_ws_hooks) v = interp_ws_lw(pc, v);
    r[rt] = v;
    pgxp_load(true, ctx, insn, addr, v);
  }
  r[rt] = v;
  r[0] = 0;
  if (latched) latch_capture(r, rt, old);
  return 0;
}

// one_load<K, Signed, false> where its address is in RAM and aligned and its
// charges (one cycle and at most seven) would only grow the batch: the
// deferred form, the same there.
template <LoadKind K, bool Signed>
int one_load_open(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  const uint32_t addr = ctx->gpr[(insn >> 21) & 31u] + uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  constexpr uint32_t kAlign = K == LoadKind::kWord ? 3u : 1u;
  if ((addr & (0x1F800000u | kAlign)) == 0 && charge_stays_in_batch(8)) [[likely]]
    return one_load<K, Signed, true>(ctx, pc, insn, out_next);
  return one_load<K, Signed, false>(ctx, pc, insn, out_next);
}

// The bytes SB, SH or SW (Size) stores from register value r.
template <uint32_t Size>
[[gnu::always_inline]] inline uint32_t store_value(uint32_t r) {
  return Size == 4 ? r : r & ((1u << (8 * Size)) - 1u);
}
// The store through the context's accessor, with its PGXP hook.
template <uint32_t Size>
[[gnu::always_inline]] inline void accessor_store(CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t v) {
  if constexpr (Size == 1) ctx->write8(addr, v);
  if constexpr (Size == 2) ctx->write16(addr, v);
  if constexpr (Size == 4) ctx->write32(addr, v);
  pgxp_store(true, ctx, insn, addr, v);
}

// SB, SH and SW as exec_one_fetched's quiet path runs them (their tag hit):
// a plain RAM store inline, any other through the accessor.
template <uint32_t Size, bool Deferred>
[[gnu::noinline]] int one_store(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  uint32_t* const r = ctx->gpr;
  if (!one_enter<RS | RT, Deferred>(ctx, pc, insn, out_next)) [[unlikely]]
    return exec_switch_generic(ctx, pc, insn, out_next);
  const uint32_t rt = (insn >> 16) & 31u;
  const uint32_t addr = r[(insn >> 21) & 31u] + uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  g_debug_last_store_pc = pc;
  if constexpr (Size > 1) {
    if (addr & (Size - 1)) [[unlikely]]
      return address_error(ctx, pc, addr, kExcAddrStore);
  }
  const uint32_t v = store_value<Size>(r[rt]);
  if (!plain_ram_store<Size>(ctx, pc, addr, v)) [[unlikely]]
    accessor_store<Size>(ctx, insn, addr, v);
  r[0] = 0;
  return 0;
}

// Where BEQ, BNE, BLEZ or BGTZ (Op) at pc goes with its operands a and b.
template <uint32_t Op>
[[gnu::always_inline]] inline uint32_t branch_destination(uint32_t pc, uint32_t insn, uint32_t a, uint32_t b) {
  bool taken;
  if constexpr (Op == 0x04) taken = a == b;
  if constexpr (Op == 0x05) taken = a != b;
  if constexpr (Op == 0x06) taken = int32_t(a) <= 0;
  if constexpr (Op == 0x07) taken = int32_t(a) > 0;
  const uint32_t simm = uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  return taken ? pc + 4 + (simm << 2) : pc + 8;
}

// The delay slot at slot_pc as run_delay_slot<true, Deferred> runs it, with
// the one-at-a-time forms on a tag hit.
template <bool Deferred>
int one_slot(CPUState* ctx, uint32_t slot_pc);

// BEQ, BNE, BLEZ and BGTZ (Op), J (2) and JR (64 + 8) with their delay slot,
// as exec_one_fetched's quiet path runs them (their tag hit).
// SlotDeferred: the delay slot's charges deferred (the transfer's own is
// when Deferred).
template <uint32_t Op, bool Deferred, bool SlotDeferred = Deferred>
[[gnu::noinline]] int one_transfer(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  uint32_t* const r = ctx->gpr;
  constexpr uint32_t kRoles = Op == 0x02 ? 0u : Op == 64 + 0x08 ? (RS | RD) : Op <= 0x05 ? (RS | RT) : RS;
  if (!one_enter<kRoles, Deferred>(ctx, pc, insn, out_next)) [[unlikely]]
    return exec_switch_generic(ctx, pc, insn, out_next);
  const uint32_t a = r[(insn >> 21) & 31u], b = r[(insn >> 16) & 31u];
  uint32_t target;
  if constexpr (Op == 0x02) {
    target = ((pc + 4) & 0xF0000000u) | ((insn & 0x3FFFFFFu) << 2);
  } else if constexpr (Op == 64 + 0x08) {
    if (a & 3u) [[unlikely]]
      return address_error(ctx, pc, a, kExcAddrLoad);
    target = a;
  } else {
    target = branch_destination<Op>(pc, insn, a, b);
  }
  if (one_slot<SlotDeferred>(ctx, pc + 4)) return 1;
  ctx->pc = target;
  return 1;
}

// A form not deferred whose own charge is one cycle at most: Open (that
// charge deferred, the same where it would only grow the batch) there, else
// Full. For a store, Open is its deferred form; for a transfer, the form
// with its own charge deferred and the slot's not.
template <OneHandler Open, OneHandler Full>
int one_charge_open(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  if (charge_stays_in_batch(1)) [[likely]]
    return Open(ctx, pc, insn, out_next);
  return Full(ctx, pc, insn, out_next);
}
template <uint32_t Size>
constexpr OneHandler kOneStoreOpen = one_charge_open<one_store<Size, true>, one_store<Size, false>>;
template <uint32_t Op>
constexpr OneHandler kOneTransferOpen = one_charge_open<one_transfer<Op, true, false>, one_transfer<Op, false>>;

// LW, LH and LHU from RAM, aligned (otherwise the quiet path's rest).
template <LoadKind K, bool Signed = false, bool Pre = false, bool Slot = false>
int load(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  const uint32_t rs = (insn >> 21) & 31u, rt = (insn >> 16) & 31u;
  const uint32_t addr = r[rs] + uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  constexpr uint32_t kAlign = K == LoadKind::kWord ? 3u : 1u;
  if ((addr & (0x1F800000u | kAlign)) != 0) [[unlikely]]
    return Pre ? quiet_rest_pre(ctx, pc, insn, run) : quiet_rest(ctx, pc, insn, run);
  const bool latched = latched_load(pc, rt);
  const uint32_t old = Pre ? run->pre_old : r[rt];
  psx_load_fast_timing_plain<true>(ctx, int(rt), rs);
  r[rt] = ram_load_value<K, Signed>(addr);
  r[0] = 0;
  if (latched) latch_capture(r, rt, old);
  return straight_next<Slot>(ctx, pc, run);
}

// The store through the accessor; it calls out, so the loop's bookkeeping
// follows.
template <uint32_t Size>
[[gnu::noinline]] int store_out(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t addr, uint32_t v, Run* run) {
  accessor_store<Size>(ctx, insn, addr, v);
  ctx->gpr[0] = 0;
  return lean_after(ctx, pc, insn, 0, pc + 4, true, run);
}

// SB, SH and SW.
template <uint32_t Size, bool Pre = false, bool Slot = false>
int store(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  lean_step<RS | RT>(ctx, insn);
  const uint32_t rt = (insn >> 16) & 31u;
  const uint32_t addr = r[(insn >> 21) & 31u] + uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  g_debug_last_store_pc = pc;
  if constexpr (Size > 1) {
    if (addr & (Size - 1)) [[unlikely]]
      return lean_after(ctx, pc, insn, address_error(ctx, pc, addr, kExcAddrStore), pc + 4, false, run);
  }
  const uint32_t v = store_value<Size>(r[rt]);
  // A plain RAM store calls nothing that could change the loop's conditions.
  if (plain_ram_store<Size>(ctx, pc, addr, v)) [[likely]]
    return straight_next<Slot>(ctx, pc, run);
  return store_out<Size>(ctx, pc, insn, addr, v, run);
}

// LB and LBU: the timed byte load calls out.
template <bool Signed, bool Pre = false>
int load_byte(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  const uint32_t rs = (insn >> 21) & 31u, rt = (insn >> 16) & 31u;
  const uint32_t addr = r[rs] + uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  const bool latched = latched_load(pc, rt);
  const uint32_t old = Pre ? run->pre_old : r[rt];
  const uint32_t b = psx_cyc_load_byte(ctx, addr, int(rt), 1u << rs);
  const uint32_t v = Signed ? uint32_t(int32_t(int8_t(b))) : b & 0xFFu;
  r[rt] = v;
  pgxp_load(true, ctx, insn, addr, v);
  r[0] = 0;
  if (latched) latch_capture(r, rt, old);
  return lean_after(ctx, pc, insn, 0, pc + 4, true, run);
}

// MFHI and MFLO: they wait for the multiplier.
template <bool Hi, bool Pre = false>
int move_from(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  lean_step<RD>(ctx, insn);
  psx_muldiv_stall(ctx);
  const uint32_t v = Hi ? ctx->hi : ctx->lo;
  r[(insn >> 11) & 31u] = v;
  pgxp_alu(true, ctx, insn, v, v, 0);
  r[0] = 0;
  return lean_after(ctx, pc, insn, 0, pc + 4, true, run);
}

// The branch's slot, then the end of the block.
[[gnu::always_inline]] inline int to_slot(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t target, Run* run,
                                          bool call = false) {
  run->branch_pc = pc;
  run->branch_word = insn;
  run->branch_target = target;
  run->slot_call = call;
  if (call) {
    run->saved_precise = g_precise_mode;
    g_precise_mode = 1;
  }
  run->in_slot = true;
  return slot_dispatch(ctx, pc + 4, run);
}

// BEQ, BNE, BLEZ, BGTZ.
template <uint32_t Op, bool Pre = false>
int branch(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  lean_step<Op <= 0x05 ? (RS | RT) : RS>(ctx, insn);
  const uint32_t a = r[(insn >> 21) & 31u], b = r[(insn >> 16) & 31u];
  return to_slot(ctx, pc, insn, branch_destination<Op>(pc, insn, a, b), run);
}

template <bool Pre = false>
int regimm(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  const uint32_t rt = (insn >> 16) & 31u;
  lean_step<RS>(ctx, insn, (rt & 0x1Eu) == 0x10u);
  if (rt != 0x00 && rt != 0x01 && rt != 0x10 && rt != 0x11) [[unlikely]]
    return lean_after(ctx, pc, insn, unsupported(pc, insn, PSX_UNSUPPORTED_REGIMM), pc + 4, false, run);
  const uint32_t a = r[(insn >> 21) & 31u];
  const bool taken = (rt & 1u) ? int32_t(a) >= 0 : int32_t(a) < 0;
  if (rt & 0x10u) r[PSX_REG_RA] = pc + 8;
  const uint32_t simm = uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  return to_slot(ctx, pc, insn, taken ? pc + 4 + (simm << 2) : pc + 8, run);
}

// J and JAL.
template <bool Link, bool Pre = false>
int jump(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  lean_step<Link ? R31 : 0>(ctx, insn);
  const uint32_t target = ((pc + 4) & 0xF0000000u) | ((insn & 0x3FFFFFFu) << 2);
  if constexpr (Link) r[PSX_REG_RA] = pc + 8;
  return to_slot(ctx, pc, insn, target, run, Link);
}

template <bool Pre = false>
int jr(CPUState* ctx, uint32_t pc, uint32_t insn, Run* run) {
  lean_enter<Pre>(ctx, insn);
  uint32_t* const r = ctx->gpr;
  lean_step<RS | RD>(ctx, insn);
  const uint32_t a = r[(insn >> 21) & 31u];
  if (a & 3u) [[unlikely]]
    return lean_after(ctx, pc, insn, address_error(ctx, pc, a, kExcAddrLoad), pc + 4, false, run);
  return to_slot(ctx, pc, insn, a, run);
}

// The straight form at form index i (psx_form_index), -1 for none.
constexpr int straight_op(uint32_t i) {
  switch (i) {
    case 64 + 0x00: return int(Op::kSll);
    case 64 + 0x02: return int(Op::kSrl);
    case 64 + 0x03: return int(Op::kSra);
    case 64 + 0x04: return int(Op::kSllv);
    case 64 + 0x06: return int(Op::kSrlv);
    case 64 + 0x07: return int(Op::kSrav);
    case 64 + 0x0F: return int(Op::kSync);
    case 64 + 0x11: return int(Op::kMthi);
    case 64 + 0x13: return int(Op::kMtlo);
    case 64 + 0x18: return int(Op::kMult);
    case 64 + 0x19: return int(Op::kMultu);
    case 64 + 0x1A: return int(Op::kDiv);
    case 64 + 0x1B: return int(Op::kDivu);
    case 64 + 0x20: case 64 + 0x21: return int(Op::kAdd);
    case 64 + 0x22: case 64 + 0x23: return int(Op::kSub);
    case 64 + 0x24: return int(Op::kAnd);
    case 64 + 0x25: return int(Op::kOr);
    case 64 + 0x26: return int(Op::kXor);
    case 64 + 0x27: return int(Op::kNor);
    case 64 + 0x2A: return int(Op::kSlt);
    case 64 + 0x2B: return int(Op::kSltu);
    case 0x08: case 0x09: return int(Op::kAddi);
    case 0x0A: return int(Op::kSlti);
    case 0x0B: return int(Op::kSltiu);
    case 0x0C: return int(Op::kAndi);
    case 0x0D: return int(Op::kOri);
    case 0x0E: return int(Op::kXori);
    case 0x0F: return int(Op::kLui);
    default: return -1;
  }
}
constexpr size_t kOps = size_t(Op::kLui) + 1;

template <bool Pre, bool Slot, size_t... I>
constexpr Handler straight_of(int k, std::index_sequence<I...>) {
  Handler h = nullptr;
  ((k == int(I) ? (h = straight<Op(I), Pre, Slot>, 0) : 0), ...);
  return h;
}
template <bool Deferred, size_t... I>
constexpr OneHandler one_of(int k, std::index_sequence<I...>) {
  OneHandler h = nullptr;
  ((k == int(I) ? (h = Deferred ? one<Op(I), true> : one_open<Op(I)>, 0) : 0), ...);
  return h;
}

// The other forms written out, by form index, 0 for none (the slot sets
// hold slot_transfer for the transfers).
template <bool Pre, bool Slot>
constexpr Handler other_form(uint32_t i) {
  switch (i) {
    case 64 + 0x08: return jr<Pre>;
    case 64 + 0x10: return move_from<true, Pre>;
    case 64 + 0x12: return move_from<false, Pre>;
    case 0x01: return regimm<Pre>;
    case 0x02: return jump<false, Pre>;
    case 0x03: return jump<true, Pre>;
    case 0x04: return branch<0x04, Pre>;
    case 0x05: return branch<0x05, Pre>;
    case 0x06: return branch<0x06, Pre>;
    case 0x07: return branch<0x07, Pre>;
    case 0x20: return load_byte<true, Pre>;
    case 0x21: return load<LoadKind::kHalf, true, Pre, Slot>;
    case 0x23: return load<LoadKind::kWord, false, Pre, Slot>;
    case 0x24: return load_byte<false, Pre>;
    case 0x25: return load<LoadKind::kHalf, false, Pre, Slot>;
    case 0x28: return store<1, Pre, Slot>;
    case 0x29: return store<2, Pre, Slot>;
    case 0x2B: return store<4, Pre, Slot>;
    default: return nullptr;
  }
}

// Forms not written out: the quiet path whole. With Pre, the handlers for
// an instruction whose latch step, mark and fetch were made (tag_miss).
template <bool Pre, bool Slot>
constexpr Forms make_forms() {
  Forms t{};
  for (uint32_t i = 0; i < 128; ++i) {
    const int k = straight_op(i);
    const Handler h =
        k >= 0 ? straight_of<Pre, Slot>(k, std::make_index_sequence<kOps>()) : other_form<Pre, Slot>(i);
    const bool transfer = (i >= 1 && i <= 7) || i == 64 + 0x08 || i == 64 + 0x09;
    t[i] = Slot && transfer ? slot_transfer : h ? h : quiet_one;
  }
  return t;
}

// exec_one_fetched's straight forms, its LW, LH, LHU, SB, SH and SW, and its
// branches, J and JR, by form index (0: the quiet path), with the charge
// deferred ([1]) or not ([0]).
template <bool Deferred>
constexpr std::array<OneHandler, 128> make_one_forms() {
  std::array<OneHandler, 128> t{};
  for (uint32_t i = 0; i < 128; ++i) {
    const int k = straight_op(i);
    t[i] = k >= 0 ? one_of<Deferred>(k, std::make_index_sequence<kOps>()) : nullptr;
  }
  t[0x21] = Deferred ? one_load<LoadKind::kHalf, true, true> : one_load_open<LoadKind::kHalf, true>;
  t[0x23] = Deferred ? one_load<LoadKind::kWord, false, true> : one_load_open<LoadKind::kWord, false>;
  t[0x25] = Deferred ? one_load<LoadKind::kHalf, false, true> : one_load_open<LoadKind::kHalf, false>;
  t[0x28] = Deferred ? one_store<1, true> : kOneStoreOpen<1>;
  t[0x29] = Deferred ? one_store<2, true> : kOneStoreOpen<2>;
  t[0x2B] = Deferred ? one_store<4, true> : kOneStoreOpen<4>;
  t[0x02] = Deferred ? one_transfer<0x02, true> : kOneTransferOpen<0x02>;
  t[0x04] = Deferred ? one_transfer<0x04, true> : kOneTransferOpen<0x04>;
  t[0x05] = Deferred ? one_transfer<0x05, true> : kOneTransferOpen<0x05>;
  t[0x06] = Deferred ? one_transfer<0x06, true> : kOneTransferOpen<0x06>;
  t[0x07] = Deferred ? one_transfer<0x07, true> : kOneTransferOpen<0x07>;
  t[64 + 0x08] = Deferred ? one_transfer<64 + 0x08, true> : kOneTransferOpen<64 + 0x08>;
  return t;
}
}  // namespace lean
}  // namespace
}  // namespace interp_detail

const std::array<PsxOneForm, 128> g_psx_one_forms[2] = {lean::make_one_forms<false>(), lean::make_one_forms<true>()};

namespace interp_detail {
namespace {
namespace lean {

template <bool Deferred>
int one_slot(CPUState* ctx, uint32_t slot_pc) {
  const uint32_t word = fetch_slot_word(slot_pc);
  if (is_transfer_word(word)) [[unlikely]] {
    unsupported(slot_pc, word, PSX_UNSUPPORTED_DELAY_SLOT);
    return 0;
  }
  uint32_t next;
  int r;
  const OneHandler h = g_psx_one_forms[Deferred][psx_form_index(word)];
  if (h && one_tag_hit(slot_pc)) [[likely]] {
    r = h(ctx, slot_pc, word, &next);
  } else {
    bool callout = false;
    r = exec_latched<true, Deferred, false>(ctx, slot_pc, word, &next, &callout);
  }
  ++g_dirty_ram_insns_run;
  return slot_redirected(ctx, r);
}
const Forms kForms[2][2] = {{make_forms<false, false>(), make_forms<false, true>()},
                            {make_forms<true, false>(), make_forms<true, true>()}};

template <bool Slot>
int tag_hit_unheld(CPUState* ctx, uint32_t c, uint32_t w, Run* run) {
  // A transfer in a delay slot is not run, so not marked.
  if (Slot && is_transfer_word(w)) return slot_transfer(ctx, c, w, run);
  if (!ram_word_marked(c)) mark_executed_first(c);
  psx_icache_entry(g_psx_icache_tm, c) = c;
  return kForms[0][Slot][psx_form_index(w)](ctx, c, w, run);
}

[[gnu::always_inline]] inline int run_block(CPUState* ctx, uint32_t pc, uint32_t guard, uint64_t* insns,
                                         uint32_t* end_pc, uint32_t* end_word, PsxChainInLoop* chain = nullptr) {
  const uint32_t first_stop = next_stop(1, guard);
  Run run{int32_t(first_stop - 1), guard, first_stop, 0, 0, 0, 0, false, false, 0, 0, insns, end_pc, end_word, chain,
          kChainsPerEntry - 1, first_stop};
  int r = dispatch(ctx, pc, &run);
  while (r == kResume) r = dispatch(ctx, run.resume, &run);
  return r;
}

}  // namespace lean

}  // namespace
}  // namespace interp_detail

int exec_one_fetched_rest(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  // The usual switch settings (a tag not held, or a form without a
  // one-at-a-time handler) in one test of the switch record, which holds the
  // lean forms' switch too; the full test otherwise.
  if (psx_quiet_switches_common_lean()) [[likely]] {
    const bool deferred = psx_cyc_charge_is_deferred();
    if (lean::one_tag_hit(pc)) [[likely]] {
      const lean::OneHandler h = g_psx_one_forms[deferred][psx_form_index(insn)];
      if (h) return h(ctx, pc, insn, out_next);
    }
    if (deferred) return exec_one_variant<true, true>(ctx, pc, insn, out_next);
    return exec_one_variant<true, false>(ctx, pc, insn, out_next);
  }
  if (quiet_flags_ok()) {
    const bool deferred = psx_cyc_charge_is_deferred();
    if (g_interp_lean_block && lean::one_tag_hit(pc)) {
      const lean::OneHandler h = g_psx_one_forms[deferred][psx_form_index(insn)];
      if (h) return h(ctx, pc, insn, out_next);
    }
    if (deferred) return exec_one_variant<true, true>(ctx, pc, insn, out_next);
    return exec_one_variant<true, false>(ctx, pc, insn, out_next);
  }
  return exec_one_variant<false, false>(ctx, pc, insn, out_next);
}

int exec_block_to_transfer(CPUState* ctx, uint32_t pc, uint32_t guard, uint64_t* insns, uint32_t* end_pc,
                           uint32_t* end_word) {
  if (guard == 0) {
    *end_pc = pc;
    return -1;
  }
  return exec_block_after(ctx, pc, guard, insns, end_pc, end_word, false);
}

bool g_block_ended_quiet = false;

int exec_block_after(CPUState* ctx, uint32_t pc, uint32_t guard, uint64_t* insns, uint32_t* end_pc,
                     uint32_t* end_word, bool quiet_held, PsxChainInLoop* chain) {
  g_unsupported_seen = 0;
  g_block_ended_quiet = false;
  // Uncached code (the BIOS ROM, the uncached segment) misses the cache on
  // every fetch and fetches outside RAM; it runs in the general loop, which
  // makes both inline.
  if (g_interp_lean_block && (pc >> 29) != 5u && (quiet_held || quiet_deferred_ok())) [[likely]]
    return lean::run_block(ctx, pc, guard, insns, end_pc, end_word, chain);
  return block_loop(ctx, BlockAt{pc, 1, false, false, 0, 0, 0, 0}, guard, insns, end_pc, end_word);
}
