// The interpreter's shared parts, for its own source files only (other
// callers use core/interpreter.h): the per-instruction step, the
// executed-code marks, the instruction semantics (exec_switch) and the
// load-delay latch. They are always-inline templates, so that each loop that
// runs instructions (the general block loop, the lean loop and its
// one-at-a-time forms, exec_one_fetched's variants) compiles its own copy
// for its mode; hence they live in this header.
//
// interpreter.cpp: the out-of-line helpers, exec_one_fetched_inner and the
// general block loop; interpreter_lean.cpp: the lean loop and the
// one-at-a-time forms; interpreter_calls.cpp: nested calls (JAL, JALR), the
// call contract and the boundary checks.
#pragma once
#include "core/interpreter.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interpreter_ws.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_dispatch_chain.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "core/psx_scheduler.h"
#include "core/psx_timing.h"
#include "core/traps.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"
#include "devices/card_data_writes.h"
#include "devices/gte.h"
#include "devices/pgxp.h"

namespace interp_detail {

// Defined once, in the interpreter's source files: they call out of the
// interpreter, so a copy per file would gain nothing.

// JAL and JALR after linking and the delay slot: the nested call. *outcome
// gets the call/return watch's outcome code.
int call_sequence(CPUState* ctx, uint32_t pc, uint32_t target, bool is_jal, bool check_contract,
                  uint32_t* out_next, uint32_t* outcome);
// The call/return watch around an interpreted JALR.
PsxCallretEntry* callret_begin(CPUState* ctx, uint32_t pc, uint32_t target);
void callret_end(CPUState* ctx, PsxCallretEntry* e, uint32_t outcome);

// The generic semantics (with the step, for exec_stepped_generic) after a
// call out of the interpreter in the quiet path's fetch or step, out of
// line.
[[gnu::noinline]] int exec_switch_generic(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next);
[[gnu::noinline]] int exec_stepped_generic(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next);

// The general block loop, from the position at (BlockAt, below). Each
// instruction runs on the quiet path while its conditions hold; they
// are made again after every instruction that called out of the interpreter
// and after every one that took the generic path. Calls run with
// g_precise_mode set around them, so they end the block. A branch, J or JAL
// on the quiet path leaves its delay slot to this loop (one copy of the
// instruction code for both): the slot runs next exactly as run_delay_slot
// would run it (a JAL's with g_precise_mode still set), then the branch is
// counted and ends the block.
struct BlockAt;
[[gnu::noinline]] int block_loop(CPUState* ctx, const BlockAt& at, uint32_t guard, uint64_t* insns, uint32_t* end_pc,
                                 uint32_t* end_word);

// The rest has internal linkage, as it had when the interpreter was one
// file: each source file compiles its own copies, and the compiler keeps
// its full view of them (register use across calls to the small helpers,
// partial inlining of the hooks).
namespace {

// Role bits.
constexpr uint8_t RS = 1, RT = 2, RD = 4, R31 = 8;

constexpr uint32_t kSrBev = 1u << 22;
constexpr uint32_t kVectorRam = 0x80000080u;
constexpr uint32_t kVectorRom = 0xBFC00180u;
constexpr uint32_t kExcAddrLoad = 4;
constexpr uint32_t kExcAddrStore = 5;
constexpr uint32_t kPumpSiteCallReturn = 5;

inline bool in_rom_window(uint32_t addr) { return (addr & 0x1FF80000u) == 0x1FC00000u; }
inline bool in_kernel_area(uint32_t addr) { return (addr & 0x1FFF0000u) == 0; }
// Loads into rt (not r0) by code at pc go through the load-delay latch.
inline bool latched_load(uint32_t pc, uint32_t rt) { return rt != 0 && (in_kernel_area(pc) || in_rom_window(pc)); }

inline void ld_commit() {
  g_ld_pend_armed = false;
  g_ld_pend_age = 0;
}

// Records an instruction without semantics (g_unsupported_*); 1: the block
// ends.
[[maybe_unused]] int unsupported(uint32_t pc, uint32_t insn, const char* reason) {
  ++g_dirty_ram_aborts;
  g_unsupported_seen = 1;
  g_unsupported_pc = pc;
  g_unsupported_insn = insn;
  g_unsupported_reason = reason;
  return 1;
}

// Delivers an address error in place: the exception's COP0 state, then the
// vector as the resume pc.
[[maybe_unused]] int address_error(CPUState* ctx, uint32_t pc, uint32_t bad_addr, uint32_t code) {
  uint32_t* const c0 = ctx->cop0;
  c0[PSX_COP0_BADVADDR] = bad_addr;
  c0[PSX_COP0_EPC] = pc;
  const uint32_t sr = c0[PSX_COP0_SR];
  c0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);
  c0[PSX_COP0_CAUSE] = (c0[PSX_COP0_CAUSE] & 0x7FFFFF83u) | (code << 2);
  ctx->pc = (c0[PSX_COP0_SR] & kSrBev) ? kVectorRom : kVectorRam;
  return 1;
}

// The step's end: a load begun by the instruction before becomes the slot,
// its latency the slot's credit.
[[gnu::always_inline]] inline void step_load_slot(CPUState* ctx) {
  uint8_t* const d = ctx->delay;
  const uint8_t plr = ctx->pending_load_reg;
  if (plr == PSX_NO_REG) [[likely]] {
    d[PSX_NO_REG] = uint8_t(ctx->pending_latency);
    ctx->prev_slot = PSX_NO_REG;
    return;
  }
  const uint8_t p = plr <= PSX_NO_REG ? plr : PSX_NO_REG;
  d[p] = uint8_t(ctx->pending_latency);
  ctx->slot = uint8_t(ctx->slot | (p & 31u));
  ctx->prev_slot = p;
  ctx->pending_load_reg = PSX_NO_REG;
}

// The per-instruction step (the semantics of psx_cyc_step) with the register
// mask given by the instruction's role byte: rs, rt, rd as the byte names
// them, r31 for its bit and for the linking REGIMM forms. The named
// registers' credit is cleared by direct stores (register 0 goes to a
// scratch byte) instead of a loop over mask bits, which costs the hot path
// a mispredicted branch per instruction. During a lockstep replay the
// load-delay credit is still consumed but no cycle is charged.
// With Quiet (the quiet path's conditions hold, see quiet_flags_ok) the
// charge is psx_cyc_charge_plain<Deferred>; *advanced is set when it moved
// the clock.
template <bool Quiet, bool Deferred>
[[gnu::always_inline]] inline void step(CPUState* ctx, uint32_t insn, bool* advanced) {
  const uint32_t op = insn >> 26;
  const uint32_t rs = (insn >> 21) & 31u, rt = (insn >> 16) & 31u, rd = (insn >> 11) & 31u;
  uint8_t* const d = ctx->delay;
  uint8_t& credit = d[ctx->slot];
  if (credit)
    --credit;
  else if constexpr (Quiet)
    *advanced = psx_cyc_charge_plain<Deferred>(1);
  else if (!g_ls_replay_active) [[likely]]
    psx_cyc_charge(1);
  // Clearing credit that is already 0 changes nothing: the role decode is
  // only needed when one of the registers the fields could name has some.
  if (d[rs] | d[rt] | d[rd] | d[31]) [[unlikely]] {
    const uint32_t role = op ? op_roles[op] : special_roles[insn & 63u];
    uint8_t scratch;
    *((role & RS) && rs ? &d[rs] : &scratch) = 0;
    *((role & RT) && rt ? &d[rt] : &scratch) = 0;
    *((role & RD) && rd ? &d[rd] : &scratch) = 0;
    if ((role & R31) || (op == 1 && (rt & 0x1Eu) == 0x10u)) d[31] = 0;
  }
  step_load_slot(ctx);
}

// The executed-code maps: the word's bit, and its page's bit the first time.
[[gnu::noinline, gnu::cold, maybe_unused]] void mark_executed_first(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFu;
  const uint32_t word = phys >> 2;
  g_dirty_ram_exec_pc_bitmap[word >> 5] |= 1u << (word & 31u);
  g_dirty_ram_exec_page_bitmap[phys >> 17] |= 1u << ((phys >> 12) & 31u);
}
// True when pc, whose physical address is a word in the first 2 MiB, is
// marked: with bits 2-20 the word index, its map word is bits 7-20, its bit
// 2-6.
inline bool ram_word_marked(uint32_t pc) {
  return (g_dirty_ram_exec_pc_bitmap[(pc >> 7) & 0x3FFFu] >> ((pc >> 2) & 31u)) & 1u;
}
// True when pc needs no mark: outside RAM, misaligned, or marked already.
inline bool executed_marked(uint32_t pc) { return (pc & 0x1FE00003u) != 0 || ram_word_marked(pc); }
inline void mark_executed(uint32_t pc) {
  if (!executed_marked(pc)) [[unlikely]]
    mark_executed_first(pc);
}

inline void icache_check(CPUState* ctx, uint32_t pc) {
  if (g_ls_replay_active) return;
  const int a = g_psx_icache_active;
  if (a < 0)
    psx_icache_fetch(ctx, pc);
  else if (a > 0 && psx_icache_entry(g_psx_icache_tv, pc) != pc)
    psx_icache_fetch_miss(ctx, pc);
}

template <bool Quiet, bool Deferred, bool Block, bool Lean = false>
[[gnu::always_inline]] inline int exec_latched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next,
                                               bool* callout);

// The word at addr in the ROM window (any segment): what the bus reads there.
inline uint32_t fetch_rom_word(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, g_psx_bios_rom + (addr & 0x7FFFCu), 4);
  return v;
}
// The word of the delay slot at slot_pc, fetched as run_delay_slot does.
inline uint32_t fetch_slot_word(uint32_t slot_pc) {
  return in_rom_window(slot_pc) ? fetch_rom_word(slot_pc) : fetch_word(slot_pc & 0x1FFFFCu);
}

// True when the slot instruction that returned r redirected control itself
// (an exception, a thread switch, an interrupt taken by its poll, a bail):
// the branch then leaves that redirection in place instead of storing its
// own next address. An unsupported slot is not a redirection.
inline bool slot_redirected(const CPUState* ctx, int r) {
  return r && !g_unsupported_seen && (ctx->pc != 0 || g_psx_call_bail);
}

// Runs the delay slot; 1 when it redirected control (slot_redirected).
template <bool Quiet, bool Deferred>
int run_delay_slot(CPUState* ctx, uint32_t slot_pc) {
  const uint32_t word = fetch_slot_word(slot_pc);
  if (is_transfer_word(word)) {
    unsupported(slot_pc, word, PSX_UNSUPPORTED_DELAY_SLOT);
    return 0;
  }
  uint32_t next;
  bool callout = false;
  const int r = exec_latched<Quiet, Deferred, false>(ctx, slot_pc, word, &next, &callout);
  ++g_dirty_ram_insns_run;
  return slot_redirected(ctx, r);
}

// The immediate poll after an MTC0/CTC0 that may have enabled a pending
// software interrupt.
[[maybe_unused]] int poll_after_cop0_write(CPUState* ctx, uint32_t pc) {
  const uint32_t resume = pc + 4;
  ctx->pc = resume;
  g_dirty_safe_resume_pc = resume;
  psx_check_interrupts(ctx);
  g_dirty_safe_resume_pc = 0;
  return ctx->pc != resume ? 1 : 0;
}

inline void pgxp_alu(bool live, CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b) {
  if (live && g_pgxp_active) [[unlikely]]
    psx_pgxp_alu(ctx, insn, result, a, b);
}
inline void pgxp_load(bool live, CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value) {
  if (live && g_pgxp_active) [[unlikely]]
    psx_pgxp_load(ctx, insn, addr, value);
}
inline void pgxp_store(bool live, CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value) {
  if (live && g_pgxp_active) [[unlikely]]
    psx_pgxp_store(ctx, insn, addr, value);
}
inline void pgxp_muldiv(bool live, CPUState* ctx, uint32_t insn, uint32_t a, uint32_t b) {
  if (live && g_pgxp_active) [[unlikely]]
    psx_pgxp_muldiv(ctx, insn, ctx->hi, ctx->lo, a, b);
}
inline void pgxp_cop2(bool live, CPUState* ctx, uint32_t insn, uint32_t value, uint32_t addr) {
  if (live && g_pgxp_active) [[unlikely]]
    psx_pgxp_cop2(ctx, insn, value, addr);
}

// The timed loads of LW, LH/LHU and LWL/LWR (the aligned word): with Quiet,
// RAM is read inline with psx_load_fast_timing_plain; *out is set when the
// load left the interpreter or advanced the clock.
enum class LoadKind { kWord, kHalf, kUnaligned };

// A store the accessor would make with none of its hooks, workarounds or
// watchers: RAM through the standard accessor, outside KSEG2, the cache not
// isolated, no overlay cycles pending, no write trace armed and nothing for
// the code-modification tracking to note. Made here (counted as the accessor
// counts it): true; false leaves it to the accessor. The quiet path runs
// with lockstep and data-shard recording off, so their hooks never apply.
template <uint32_t Size>
[[gnu::always_inline]] inline bool plain_ram_store(CPUState* ctx, uint32_t pc, uint32_t addr, uint32_t v) {
  using Write = void (*)(uint32_t, uint32_t);
  const Write accessor = Size == 1 ? ctx->write8 : Size == 2 ? ctx->write16 : ctx->write32;
  const Write standard = Size == 1 ? psx_write_byte : Size == 2 ? psx_write_half : psx_write_word;
  if (accessor != standard || (addr & 0x1F800000u) != 0 || addr > 0xBFFFFFFFu) return false;
  if (g_overlay_flush_pending_cycles || (g_parity_trace_armed | g_card_data_writes_armed)) return false;
  if (g_psx_sr_ptr && (*g_psx_sr_ptr & 0x10000u)) return false;  // the cache isolated
  const uint32_t o = addr & 0x1FFFFFu;
  // The word-store workarounds and the watched word.
  if (Size == 4 && (o == 0x79D44u || pc == 0xBFC117E4u)) return false;
  if (!dirty_ram_store_is_plain(o, Size)) return false;
  ++g_guest_store_count;
  std::memcpy(g_psx_ram + o, &v, Size);
  return true;
}

template <bool Quiet, bool Deferred, LoadKind K>
[[gnu::always_inline]] inline uint32_t timed_load(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t rs, bool* out) {
  if constexpr (Quiet) {
    if ((addr & 0x1F800000u) == 0) [[likely]] {
      if (psx_load_fast_timing_plain<Deferred>(ctx, int(rt), rs)) *out = true;
      if constexpr (K == LoadKind::kHalf) return psx_ram_peek_half(addr);
      return psx_ram_peek_word(K == LoadKind::kWord ? addr : addr & 0x1FFFFCu);
    }
    *out = true;
    if constexpr (K == LoadKind::kHalf) return psx_cyc_load_half_slow(ctx, addr, int(rt), 1u << rs);
    return psx_cyc_load_word_slow(ctx, K == LoadKind::kWord ? addr : addr & ~3u, int(rt), 1u << rs);
  } else {
    if constexpr (K == LoadKind::kWord) return psx_cyc_load_word(ctx, addr, int(rt), 1u << rs);
    if constexpr (K == LoadKind::kHalf) return psx_cyc_load_half(ctx, addr, int(rt), 1u << rs);
    return psx_unaligned_load_word(ctx, addr, int(rt), 1u << rs);
  }
}



// JAL and JALR.
inline bool is_call_word(uint32_t w) { return (w >> 26) == 3 || ((w >> 26) == 0 && (w & 0x3Fu) == 0x09); }

// MULT, MULTU, DIV and DIVU: hi and lo, and the multiplier's busy time.
inline void exec_mult(CPUState* ctx, uint32_t a, uint32_t b) {
  const int64_t p = int64_t(int32_t(a)) * int64_t(int32_t(b));
  ctx->lo = uint32_t(uint64_t(p));
  ctx->hi = uint32_t(uint64_t(p) >> 32);
  psx_muldiv_set(ctx, psx_mult_latency_s(int32_t(a)));
}
inline void exec_multu(CPUState* ctx, uint32_t a, uint32_t b) {
  const uint64_t p = uint64_t(a) * uint64_t(b);
  ctx->lo = uint32_t(p);
  ctx->hi = uint32_t(p >> 32);
  psx_muldiv_set(ctx, psx_mult_latency_u(a));
}
inline void exec_div(CPUState* ctx, uint32_t a, uint32_t b) {
  const int32_t n = int32_t(a), d = int32_t(b);
  if (d == 0) {
    ctx->hi = a;
    ctx->lo = n < 0 ? 1u : 0xFFFFFFFFu;
  } else if (a == 0x80000000u && d == -1) {
    ctx->lo = 0x80000000u;
    ctx->hi = 0;
  } else {
    ctx->lo = uint32_t(n / d);
    ctx->hi = uint32_t(n % d);
  }
  psx_muldiv_set(ctx, PSX_DIV_LATENCY);
}
inline void exec_divu(CPUState* ctx, uint32_t a, uint32_t b) {
  if (b == 0) {
    ctx->hi = a;
    ctx->lo = 0xFFFFFFFFu;
  } else {
    ctx->lo = a / b;
    ctx->hi = a % b;
  }
  psx_muldiv_set(ctx, PSX_DIV_LATENCY);
}

// With Block (the block loop's quiet path), a branch or J whose delay slot
// has not run yet returns this, with the address it goes to in *out_next;
// the loop runs the slot as run_delay_slot would.
constexpr int kSlotPending = 3;
// The same for JAL (linked already): the loop runs its slot with
// g_precise_mode set, as the call would, and then goes to the target.
constexpr int kSlotPendingCall = 4;

// The block loop runs calls (JAL, JALR) with g_precise_mode set, so they end
// the block instead of nesting: with On, set to 1 for the guard's lifetime.
template <bool On>
struct PreciseCall {
  int32_t saved = 0;
  PreciseCall() {
    if constexpr (On) {
      saved = g_precise_mode;
      g_precise_mode = 1;
    }
  }
  ~PreciseCall() {
    if constexpr (On) g_precise_mode = saved;
  }
  PreciseCall(const PreciseCall&) = delete;
  PreciseCall& operator=(const PreciseCall&) = delete;
};
inline int slot_pending(uint32_t* out_next, uint32_t target) {
  *out_next = target;
  return kSlotPending;
}

// The instruction's semantics after its fetch (the icache check) and its
// step. With Quiet, the caller has found quiet_flags_ok() true (and, with
// Deferred, psx_cyc_charge_is_deferred()) with nothing since that could have
// changed them: the tests of the modes those conditions exclude are left
// out up to the first call that leaves the interpreter (a store through the
// context, a timed access outside RAM, a clock advance, a syscall, a
// coprocessor operation, a nested call), after which every test is made
// again as usual. *callout is set when such a call was made and execution
// continues.
template <bool Quiet, bool Deferred, bool Block, bool Lean = false>
[[gnu::always_inline]] inline int exec_switch(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next,
                                              bool* callout) {
  const uint32_t op = insn >> 26;
  bool out = false;
  uint32_t* const r = ctx->gpr;
  const uint32_t rs = (insn >> 21) & 31u;
  const uint32_t rt = (insn >> 16) & 31u;
  const uint32_t rd = (insn >> 11) & 31u;
  const uint32_t simm = uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  const uint32_t uimm = insn & 0xFFFFu;
  int result = 0;

  switch (op) {
    case 0x00: {  // SPECIAL
      const uint32_t funct = insn & 63u;
      if (!Quiet && g_interp_ws_hooks) [[unlikely]]
        if (interp_ws_special(ctx, pc, insn)) break;
      const uint32_t sa = (insn >> 6) & 31u;
      const uint32_t a = r[rs], b = r[rt];
      switch (funct) {
        case 0x00: r[rd] = b << sa; pgxp_alu(!Quiet || out, ctx, insn, r[rd], b, sa); break;
        case 0x02: r[rd] = b >> sa; pgxp_alu(!Quiet || out, ctx, insn, r[rd], b, sa); break;
        case 0x03: r[rd] = uint32_t(int32_t(b) >> sa); pgxp_alu(!Quiet || out, ctx, insn, r[rd], b, sa); break;
        case 0x04: r[rd] = b << (a & 31u); pgxp_alu(!Quiet || out, ctx, insn, r[rd], b, a & 31u); break;
        case 0x06: r[rd] = b >> (a & 31u); pgxp_alu(!Quiet || out, ctx, insn, r[rd], b, a & 31u); break;
        case 0x07: r[rd] = uint32_t(int32_t(b) >> (a & 31u)); pgxp_alu(!Quiet || out, ctx, insn, r[rd], b, a & 31u); break;
        case 0x08:  // JR
          if (a & 3u) return address_error(ctx, pc, a, kExcAddrLoad);
          if constexpr (Block) return slot_pending(out_next, a);
          if (run_delay_slot<Quiet, Deferred>(ctx, pc + 4)) return 1;
          ctx->pc = a;
          return 1;
        case 0x09: {  // JALR
          if constexpr (Lean) __builtin_unreachable();
          const PreciseCall<Block> precise;
          if (a & 3u) return address_error(ctx, pc, a, kExcAddrLoad);
          const uint32_t link = rd ? rd : PSX_REG_RA;
          r[link] = pc + 8;
          r[0] = 0;
          if (run_delay_slot<Quiet, Deferred>(ctx, pc + 4)) return 1;
          PsxCallretEntry* watch = nullptr;
          if (callret_armed() && pc >= g_callret_lo && pc < g_callret_hi) [[unlikely]]
            watch = callret_begin(ctx, pc, a);
          uint32_t outcome = 0;
          result = call_sequence(ctx, pc, a, false, link == PSX_REG_RA, out_next, &outcome);
          r[0] = 0;
          *callout = true;
          if (watch) [[unlikely]]
            callret_end(ctx, watch, outcome);
          return result;
        }
        case 0x0C:  // SYSCALL
          if constexpr (Lean) __builtin_unreachable();
          ctx->pc = pc;
          out = true;
          psx_syscall(ctx, insn >> 6);
          result = ctx->pc != 0 ? 1 : 0;
          break;
        case 0x0D:  // BREAK
          if constexpr (Lean) __builtin_unreachable();
          psx_break(ctx, insn >> 6, pc);
          return 1;
        case 0x0F: break;  // SYNC: no operation
        case 0x10: out = true; psx_muldiv_stall(ctx); r[rd] = ctx->hi; pgxp_alu(!Quiet || out, ctx, insn, ctx->hi, ctx->hi, 0); break;
        case 0x11: ctx->hi = a; pgxp_alu(!Quiet || out, ctx, insn, a, a, 0); break;
        case 0x12: out = true; psx_muldiv_stall(ctx); r[rd] = ctx->lo; pgxp_alu(!Quiet || out, ctx, insn, ctx->lo, ctx->lo, 0); break;
        case 0x13: ctx->lo = a; pgxp_alu(!Quiet || out, ctx, insn, a, a, 0); break;
        case 0x18: exec_mult(ctx, a, b); pgxp_muldiv(!Quiet || out, ctx, insn, a, b); break;
        case 0x19: exec_multu(ctx, a, b); pgxp_muldiv(!Quiet || out, ctx, insn, a, b); break;
        case 0x1A: exec_div(ctx, a, b); pgxp_muldiv(!Quiet || out, ctx, insn, a, b); break;
        case 0x1B: exec_divu(ctx, a, b); pgxp_muldiv(!Quiet || out, ctx, insn, a, b); break;
        case 0x20:
        case 0x21: r[rd] = a + b; pgxp_alu(!Quiet || out, ctx, insn, r[rd], a, b); break;
        case 0x22:
        case 0x23: r[rd] = a - b; pgxp_alu(!Quiet || out, ctx, insn, r[rd], a, b); break;
        case 0x24: r[rd] = a & b; break;
        case 0x25: r[rd] = a | b; pgxp_alu(!Quiet || out, ctx, insn, r[rd], a, b); break;
        case 0x26: r[rd] = a ^ b; break;
        case 0x27: r[rd] = ~(a | b); break;
        case 0x2A: r[rd] = int32_t(a) < int32_t(b) ? 1u : 0u; break;
        case 0x2B: r[rd] = a < b ? 1u : 0u; break;
        default:
          if constexpr (Lean) __builtin_unreachable();
          return unsupported(pc, insn, PSX_UNSUPPORTED_SPECIAL);
      }
      break;
    }

    case 0x01: {  // REGIMM
      if (rt != 0x00 && rt != 0x01 && rt != 0x10 && rt != 0x11) return unsupported(pc, insn, PSX_UNSUPPORTED_REGIMM);
      bool taken = (rt & 1u) ? int32_t(r[rs]) >= 0 : int32_t(r[rs]) < 0;
      if (!Quiet && g_interp_ws_hooks && rt == 0) [[unlikely]]
        taken = interp_ws_bltz(pc, r[rs], taken);
      if (rt & 0x10u) r[PSX_REG_RA] = pc + 8;
      if constexpr (Block) return slot_pending(out_next, taken ? pc + 4 + (simm << 2) : pc + 8);
      if (run_delay_slot<Quiet, Deferred>(ctx, pc + 4)) return 1;
      ctx->pc = taken ? pc + 4 + (simm << 2) : pc + 8;
      return 1;
    }

    case 0x02:  // J
    case 0x03: {  // JAL
      const uint32_t target = ((pc + 4) & 0xF0000000u) | ((insn & 0x3FFFFFFu) << 2);
      if constexpr (Block) {
        if (op == 0x02) return slot_pending(out_next, target);
        // With g_precise_mode set the call only goes to its target.
        r[PSX_REG_RA] = pc + 8;
        *out_next = target;
        return kSlotPendingCall;
      }
      const PreciseCall<Block> precise;
      if (op == 0x03) r[PSX_REG_RA] = pc + 8;
      if (run_delay_slot<Quiet, Deferred>(ctx, pc + 4)) return 1;
      if (op == 0x02) {
        ctx->pc = target;
        return 1;
      }
      uint32_t outcome = 0;
      result = call_sequence(ctx, pc, target, true, true, out_next, &outcome);
      r[0] = 0;
      *callout = true;
      return result;
    }

    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {  // BEQ, BNE, BLEZ, BGTZ
      const uint32_t a = r[rs], b = r[rt];
      bool taken;
      switch (op) {
        case 0x04: taken = a == b; break;
        case 0x05: taken = a != b; break;
        case 0x06: taken = int32_t(a) <= 0; break;
        default: taken = int32_t(a) > 0; break;
      }
      if constexpr (Block) return slot_pending(out_next, taken ? pc + 4 + (simm << 2) : pc + 8);
      if (run_delay_slot<Quiet, Deferred>(ctx, pc + 4)) return 1;
      ctx->pc = taken ? pc + 4 + (simm << 2) : pc + 8;
      return 1;
    }

    case 0x08:
    case 0x09:  // ADDI, ADDIU (no overflow trap)
    {
      if (!Quiet && g_interp_ws_hooks) [[unlikely]]
        if (interp_ws_addi(ctx, pc, insn)) break;
      const uint32_t a = r[rs];
      r[rt] = a + simm;
      pgxp_alu(!Quiet || out, ctx, insn, r[rt], a, simm);
      break;
    }
    case 0x0A: {
      const uint32_t plain = int32_t(r[rs]) < int32_t(simm) ? 1u : 0u;
      r[rt] = !Quiet && g_interp_ws_hooks ? interp_ws_slti(ctx, pc, insn, plain) : plain;
      break;
    }
    case 0x0B: {
      const uint32_t plain = r[rs] < simm ? 1u : 0u;
      r[rt] = !Quiet && g_interp_ws_hooks ? interp_ws_sltiu(pc, insn, r[rs], plain) : plain;
      break;
    }
    case 0x0C: r[rt] = r[rs] & uimm; break;
    case 0x0D: {
      const uint32_t a = r[rs];
      r[rt] = a | uimm;
      pgxp_alu(!Quiet || out, ctx, insn, r[rt], a, uimm);
      break;
    }
    case 0x0E: r[rt] = r[rs] ^ uimm; break;
    case 0x0F:
      r[rt] = !Quiet && g_interp_ws_hooks ? interp_ws_lui(pc, insn, uimm << 16) : uimm << 16;
      pgxp_alu(!Quiet || out, ctx, insn, r[rt], 0, 0);
      break;

    case 0x10: {  // COP0
      if constexpr (Lean) __builtin_unreachable();
      if (rs == 0x10 && (insn & 63u) == 0x10) {  // RFE
        const uint32_t sr = ctx->cop0[PSX_COP0_SR];
        ctx->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        out = true;
        psx_rfe_mark_escape();
        break;
      }
      switch (rs) {
        case 0x00:
        case 0x02:  // MFC0, CFC0: rt behaves as a loaded register with no extra latency
          r[rt] = ctx->cop0[rd];
          ctx->pending_load_reg = uint8_t(rt);
          ctx->pending_latency = 0;
          break;
        case 0x04:
        case 0x06: {  // MTC0, CTC0
          uint32_t* const c0 = ctx->cop0;
          out = true;
          if (rd == PSX_COP0_CAUSE)
            c0[PSX_COP0_CAUSE] = (c0[PSX_COP0_CAUSE] & ~0x300u) | (r[rt] & 0x300u);
          else
            c0[rd] = r[rt];
          if ((rd == PSX_COP0_SR || rd == PSX_COP0_CAUSE) && (c0[PSX_COP0_CAUSE] & c0[PSX_COP0_SR] & 0x300u) &&
              (c0[PSX_COP0_SR] & 1u))
            result = poll_after_cop0_write(ctx, pc);
          break;
        }
        default:  // the other COP0 operations change nothing on this CPU
          break;
      }
      break;
    }

    case 0x12: {  // COP2 (GTE)
      if constexpr (Lean) __builtin_unreachable();
      out = true;
      if (rs & 0x10u) {
        gte_execute(ctx, insn & 0x1FFFFFFu);
        break;
      }
      switch (rs) {
        case 0x00: {
          psx_gte_read(ctx, rt);
          const uint32_t v = gte_read_data(ctx, rd);
          r[rt] = v;
          pgxp_cop2(!Quiet || out, ctx, insn, v, 0);
          break;
        }
        case 0x02: {
          psx_gte_read(ctx, rt);
          const uint32_t v = gte_read_ctrl(ctx, rd);
          r[rt] = v;
          pgxp_cop2(!Quiet || out, ctx, insn, v, 0);
          break;
        }
        case 0x04:
          psx_gte_stall(ctx);
          gte_write_data(ctx, rd, r[rt]);
          pgxp_cop2(!Quiet || out, ctx, insn, r[rt], 0);
          break;
        case 0x06:
          psx_gte_stall(ctx);
          gte_write_ctrl(ctx, rd, r[rt]);
          break;
        default: return unsupported(pc, insn, PSX_UNSUPPORTED_COP2);
      }
      break;
    }

    case 0x20: {  // LB
      const uint32_t addr = r[rs] + simm;
      out = true;
      const uint32_t v = uint32_t(int32_t(int8_t(psx_cyc_load_byte(ctx, addr, int(rt), 1u << rs))));
      r[rt] = v;
      pgxp_load(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x24: {  // LBU
      const uint32_t addr = r[rs] + simm;
      out = true;
      const uint32_t v = psx_cyc_load_byte(ctx, addr, int(rt), 1u << rs) & 0xFFu;
      r[rt] = v;
      pgxp_load(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x21:
    case 0x25: {  // LH, LHU
      const uint32_t addr = r[rs] + simm;
      if (addr & 1u) return address_error(ctx, pc, addr, kExcAddrLoad);
      const uint32_t h = timed_load<Quiet, Deferred, LoadKind::kHalf>(ctx, addr, rt, rs, &out) & 0xFFFFu;
      const uint32_t v = op == 0x21 ? uint32_t(int32_t(int16_t(h))) : h;
      r[rt] = v;
      pgxp_load(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x23: {  // LW
      const uint32_t addr = r[rs] + simm;
      if (addr & 3u) return address_error(ctx, pc, addr, kExcAddrLoad);
      uint32_t v = timed_load<Quiet, Deferred, LoadKind::kWord>(ctx, addr, rt, rs, &out);
      if ((!Quiet || out) && g_interp_ws_hooks) [[unlikely]]
        v = interp_ws_lw(pc, v);
      r[rt] = v;
      pgxp_load(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x22: {  // LWL
      if constexpr (Lean) __builtin_unreachable();
      const uint32_t addr = r[rs] + simm;
      const uint32_t old = r[rt];
      const uint32_t w = timed_load<Quiet, Deferred, LoadKind::kUnaligned>(ctx, addr, rt, rs, &out);
      const uint32_t sh = (addr & 3u) * 8u;
      const uint32_t v = (old & (0x00FFFFFFu >> sh)) | (w << (24u - sh));
      r[rt] = v;
      pgxp_load(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x26: {  // LWR
      if constexpr (Lean) __builtin_unreachable();
      const uint32_t addr = r[rs] + simm;
      const uint32_t old = r[rt];
      const uint32_t w = timed_load<Quiet, Deferred, LoadKind::kUnaligned>(ctx, addr, rt, rs, &out);
      const uint32_t sh = (addr & 3u) * 8u;
      const uint32_t v = (old & uint32_t(uint64_t(0xFFFFFF00u) << (24u - sh))) | (w >> sh);
      r[rt] = v;
      pgxp_load(!Quiet || out, ctx, insn, addr, v);
      break;
    }

    case 0x28: {  // SB
      const uint32_t addr = r[rs] + simm;
      const uint32_t v = r[rt] & 0xFFu;
      g_debug_last_store_pc = pc;
      if (Quiet && plain_ram_store<1>(ctx, pc, addr, v)) break;
      out = true;
      ctx->write8(addr, v);
      pgxp_store(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x29: {  // SH
      const uint32_t addr = r[rs] + simm;
      g_debug_last_store_pc = pc;
      if (addr & 1u) return address_error(ctx, pc, addr, kExcAddrStore);
      uint32_t v = r[rt] & 0xFFFFu;
      if (!Quiet && g_interp_ws_hooks) [[unlikely]]
        v = interp_ws_sh(pc, r[rt]);
      if (Quiet && plain_ram_store<2>(ctx, pc, addr, v)) break;
      out = true;
      ctx->write16(addr, v);
      pgxp_store(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x2B: {  // SW
      const uint32_t addr = r[rs] + simm;
      g_debug_last_store_pc = pc;
      if (addr & 3u) return address_error(ctx, pc, addr, kExcAddrStore);
      const uint32_t v = r[rt];
      if (Quiet && plain_ram_store<4>(ctx, pc, addr, v)) break;
      out = true;
      ctx->write32(addr, v);
      pgxp_store(!Quiet || out, ctx, insn, addr, v);
      break;
    }
    case 0x2A: {  // SWL
      if constexpr (Lean) __builtin_unreachable();
      const uint32_t addr = r[rs] + simm;
      g_debug_last_store_pc = pc;
      out = true;
      psx_swl(ctx, addr, r[rt]);
      pgxp_store(!Quiet || out, ctx, insn, addr, r[rt]);
      break;
    }
    case 0x2E: {  // SWR
      if constexpr (Lean) __builtin_unreachable();
      const uint32_t addr = r[rs] + simm;
      g_debug_last_store_pc = pc;
      out = true;
      psx_swr(ctx, addr, r[rt]);
      pgxp_store(!Quiet || out, ctx, insn, addr, r[rt]);
      break;
    }

    case 0x32: {  // LWC2
      if constexpr (Lean) __builtin_unreachable();
      const uint32_t addr = r[rs] + simm;
      out = true;
      psx_gte_stall(ctx);
      const uint32_t v = psx_cyc_lwc2_read(ctx, addr);
      gte_write_data(ctx, rt, v);
      pgxp_cop2(!Quiet || out, ctx, insn, v, addr);
      break;
    }
    case 0x3A: {  // SWC2
      if constexpr (Lean) __builtin_unreachable();
      const uint32_t addr = r[rs] + simm;
      out = true;
      psx_gte_stall(ctx);
      g_debug_last_store_pc = pc;
      const uint32_t v = gte_read_data(ctx, rt);
      ctx->write32(addr, v);
      gte_precision_store_word(addr, rt);
      pgxp_cop2(!Quiet || out, ctx, insn, v, addr);
      break;
    }

    default:
      if constexpr (Lean) __builtin_unreachable();
      return unsupported(pc, insn, PSX_UNSUPPORTED_PRIMARY);
  }
  r[0] = 0;
  if (out) *callout = true;
  return result;
}

// The modes the quiet path leaves out are all off: no lockstep replay or
// recording, no conservative stepping, not inside device service, no
// widescreen hooks, no PGXP, no data-shard recording, the instruction cache
// model on and load timing on.
// The switches sit side by side in g_psx_quiet (core/quiet_switches.h).
inline bool quiet_flags_ok() { return psx_quiet_switches_ok(); }

// The step and the semantics.
template <bool Quiet, bool Deferred, bool Block, bool Lean = false>
[[gnu::always_inline]] inline int exec_stepped(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next,
                                               bool* callout) {
  const uint32_t op = insn >> 26;
  if (op < 0x20 || op > 0x26) {
    bool advanced = false;
    step<Quiet, Deferred>(ctx, insn, &advanced);
    if constexpr (Quiet && !Deferred) {
      if (advanced) [[unlikely]] {
        *callout = true;
        if (!quiet_flags_ok()) return exec_switch_generic(ctx, pc, insn, out_next);
      }
    }
  }
  return exec_switch<Quiet, Deferred, Block, Lean>(ctx, pc, insn, out_next, callout);
}

// An icache miss or uncached fetch on the quiet path (a call runs it with
// g_precise_mode set, as the block loop runs calls): true when the quiet
// path's conditions still hold after it, so the instruction goes on there.
// They do unless the scheduler ran.
inline bool icache_miss_stays_quiet(CPUState* ctx, uint32_t pc, bool call, bool deferred) {
  const int32_t precise = g_precise_mode;
  if (call) [[unlikely]]
    g_precise_mode = 1;
  const bool serviced = psx_icache_fetch_miss_plain(ctx, pc);
  if (call) [[unlikely]]
    g_precise_mode = precise;
  return !serviced || (quiet_flags_ok() && (!deferred || psx_cyc_charge_is_deferred()));
}

// One instruction without the load-delay latch. With Lean the caller has
// found the instruction's cache tag a hit.
template <bool Quiet, bool Deferred, bool Block, bool Lean = false>
[[gnu::always_inline]] inline int exec_insn(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next,
                                            bool* callout) {
  mark_executed(pc);
  *out_next = pc + 4;
  if constexpr (Lean) {
  } else if constexpr (Quiet) {
    if (psx_icache_entry(g_psx_icache_tv, pc) != pc) [[unlikely]] {
      const bool call = Block && is_call_word(insn);
      if (!icache_miss_stays_quiet(ctx, pc, call, Deferred)) [[unlikely]] {
        *callout = true;
        const int32_t precise = g_precise_mode;
        if (call) g_precise_mode = 1;
        const int result = exec_stepped_generic(ctx, pc, insn, out_next);
        if (call) g_precise_mode = precise;
        return result;
      }
    }
  } else {
    icache_check(ctx, pc);
  }
  return exec_stepped<Quiet, Deferred, Block, Lean>(ctx, pc, insn, out_next, callout);
}



// The latch's step before an instruction: a value loaded two instructions
// ago reaches its register, one loaded by the instruction before starts to
// age. With Lean the instruction is not an LWL or LWR.
template <bool Lean>
[[gnu::always_inline]] inline void latch_pre(uint32_t* r, uint32_t insn) {
  if (g_ld_pend_armed) {
    if (g_ld_pend_age) {
      r[g_ld_pend_rt] = g_ld_pend_val;
      ld_commit();
      r[0] = 0;
    } else if (!Lean && (insn & 0xEC000000u) == 0x88000000u && ((insn >> 16) & 31u) == g_ld_pend_rt) {
      // LWL/LWR into the latched register merges into the loaded value.
      r[g_ld_pend_rt] = g_ld_pend_val;
      ld_commit();
      r[0] = 0;
    } else {
      g_ld_pend_age = 1;
    }
  }
}

// A load into rt in the BIOS ROM or the kernel area: a changed register is
// put back and its new value waits in the latch.
[[gnu::always_inline]] inline void latch_capture(uint32_t* r, uint32_t rt, uint32_t old) {
  const uint32_t loaded = r[rt];
  if (loaded != old) {
    if (g_ld_pend_armed && g_ld_pend_rt != rt && g_ld_pend_rt != 0) r[g_ld_pend_rt] = g_ld_pend_val;
    r[rt] = old;
    g_ld_pend_armed = true;
    g_ld_pend_age = 0;
    g_ld_pend_rt = rt;
    g_ld_pend_val = loaded;
  }
  r[0] = 0;
}

// The instruction after the latch's step.
template <bool Quiet, bool Deferred, bool Block, bool Lean = false>
[[gnu::always_inline]] inline int exec_after_latch(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next,
                                                   bool* callout) {
  uint32_t* const r = ctx->gpr;
  const uint32_t op = insn >> 26;
  const uint32_t rt = (insn >> 16) & 31u;
  if (op >= 0x20 && op <= 0x26 && latched_load(pc, rt)) {
    const uint32_t old = r[rt];
    const int result = exec_insn<Quiet, Deferred, Block, Lean>(ctx, pc, insn, out_next, callout);
    latch_capture(r, rt, old);
    return result;
  }
  return exec_insn<Quiet, Deferred, Block, Lean>(ctx, pc, insn, out_next, callout);
}

// exec_one_fetched's body, inlined into the block loop.
template <bool Quiet, bool Deferred, bool Block, bool Lean>
[[gnu::always_inline]] inline int exec_latched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next,
                                               bool* callout) {
  latch_pre<Lean>(ctx->gpr, insn);
  return exec_after_latch<Quiet, Deferred, Block, Lean>(ctx, pc, insn, out_next, callout);
}

// After a JAL's slot run by the block loop: what the call's own end does.
inline void end_slot_call(CPUState* ctx, int32_t saved_precise) {
  ctx->gpr[0] = 0;
  g_precise_mode = saved_precise;
}

// The block loop's quiet path: the flags and a deferred batch.
inline bool quiet_deferred_ok() { return quiet_flags_ok() && psx_cyc_charge_is_deferred(); }

// The quiet path's conditions are made again at least this often, so the
// batch (below PSX_CYC_QUIET_BATCH_CAP when they were, at most 16 cycles per
// instruction and its delay slot) cannot overflow in between.
constexpr uint32_t kQuietRecheckMask = (1u << 20) - 1;

}  // namespace

// Where a block stands between two of its instructions: the next address,
// the count of instructions begun (the guard's), and while a delay slot
// runs the branch's address, word and destination.
struct BlockAt {
  uint32_t c, n;
  bool in_slot, slot_call;
  int32_t saved_precise;
  uint32_t branch_pc, branch_word, branch_target;
};

}  // namespace interp_detail
