// The interpreter. See core/interpreter.h.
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

int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;
uint64_t g_dirty_ram_aborts = 0;

const char* const PSX_UNSUPPORTED_PRIMARY = "primary opcode";
const char* const PSX_UNSUPPORTED_SPECIAL = "SPECIAL funct";
const char* const PSX_UNSUPPORTED_REGIMM = "REGIMM rt";
const char* const PSX_UNSUPPORTED_COP2 = "COP2 op";
const char* const PSX_UNSUPPORTED_DELAY_SLOT = "control-transfer in delay slot";

uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_async_rfe_fire_count = 0;
int32_t g_nl_exit_code = 0;
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;
uint64_t s_last_dirty_irq_pump_insns = 0;
uint32_t s_interp_entry_poll = 0;
PsxRelaxed<int32_t> g_exec_phase{0};
int32_t g_mixed_depth = 0;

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

namespace {
// Role bits.
constexpr uint8_t RS = 1, RT = 2, RD = 4, R31 = 8;
}  // namespace

// Rows of eight opcodes / functions.
const uint8_t op_roles[64] = {
    0, RS, 0, R31, RS | RT, RS | RT, RS, RS,                                      // 0x00
    RS | RT, RS | RT, RS | RT, RS | RT, RS | RT, RS | RT, RS | RT, RT,            // 0x08
    0, 0, 0, 0, 0, 0, 0, 0,                                                       // 0x10
    0, 0, 0, 0, 0, 0, 0, 0,                                                       // 0x18
    RS, RS, RS, RS, RS, RS, RS, 0,                                                // 0x20
    RS | RT, RS | RT, RS | RT, RS | RT, 0, 0, RS | RT, 0,                         // 0x28
    0, 0, 0, 0, 0, 0, 0, 0,                                                       // 0x30
    0, 0, 0, 0, 0, 0, 0, 0,                                                       // 0x38
};

const uint8_t special_roles[64] = {
    RT | RD, 0, RT | RD, RT | RD, RS | RT | RD, 0, RS | RT | RD, RS | RT | RD,    // 0x00
    RS | RD, RS | RD, 0, 0, 0, 0, 0, 0,                                           // 0x08
    RD, RS, RD, RS, 0, 0, 0, 0,                                                   // 0x10
    RS | RT, RS | RT, RS | RT, RS | RT, 0, 0, 0, 0,                               // 0x18
    RS | RT | RD, RS | RT | RD, RS | RT | RD, RS | RT | RD,                        // 0x20
    RS | RT | RD, RS | RT | RD, RS | RT | RD, RS | RT | RD,                        // 0x24
    0, 0, RS | RT | RD, RS | RT | RD, 0, 0, 0, 0,                                 // 0x28
    0, 0, 0, 0, 0, 0, 0, 0,                                                       // 0x30
    0, 0, 0, 0, 0, 0, 0, 0,                                                       // 0x38
};

bool g_ld_pend_armed = false;
uint32_t g_ld_pend_age = 0;
uint32_t g_ld_pend_rt = 0;
uint32_t g_ld_pend_val = 0;

namespace {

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

int unsupported(uint32_t pc, uint32_t insn, const char* reason) {
  ++g_dirty_ram_aborts;
  g_unsupported_seen = 1;
  g_unsupported_pc = pc;
  g_unsupported_insn = insn;
  g_unsupported_reason = reason;
  return 1;
}

// Delivers an address error in place: the exception's COP0 state, then the
// vector as the resume pc.
int address_error(CPUState* ctx, uint32_t pc, uint32_t bad_addr, uint32_t code) {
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
[[gnu::noinline, gnu::cold]] void mark_executed_first(uint32_t pc) {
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
int poll_after_cop0_write(CPUState* ctx, uint32_t pc) {
  const uint32_t resume = pc + 4;
  ctx->pc = resume;
  g_dirty_safe_resume_pc = resume;
  psx_check_interrupts(ctx);
  g_dirty_safe_resume_pc = 0;
  return ctx->pc != resume ? 1 : 0;
}

// JAL and JALR after linking and the delay slot: the nested call. *outcome
// gets the call/return watch's outcome code.
int call_sequence(CPUState* ctx, uint32_t pc, uint32_t target, bool is_jal, bool check_contract,
                  uint32_t* out_next, uint32_t* outcome) {
  if (g_precise_mode || g_ls_replay_active) {
    ctx->pc = target;
    *outcome = 1;
    return 1;
  }
  const uint32_t sp = ctx->gpr[PSX_REG_SP];
  const uint32_t ret = pc + 8;
  ctx->pc = 0;
  uint32_t base = 2;  // outcome codes after translated code; 7 after a native module
  int ran = interp_enter_compiled(ctx, target);
  if (!ran) {
    ctx->pc = 0;
    ran = psx_hook_overlay_call_native(ctx, target);
    base = 7;
  }
  if (!ran) {
    if ((target & 0x1FE00000u) == 0 && !in_kernel_area(target) && dirty_ram_is_dirty(target & 0x1FFFFFu)) {
      bool inline_ok = true;
      if (is_jal) {
        const uint32_t w = fetch_word(target & 0x1FFFFCu);
        inline_ok = w != 0xFFFFFFFFu && w != 0xFFFFFFFDu && dirty_ram_word_looks_decodable(w);
      }
      if (inline_ok) {
        ctx->pc = target;
        *outcome = 14;
        return 1;
      }
    }
    const int r = dispatch_nonlocal_call(ctx, target, ret, out_next);
    *outcome = uint32_t(g_nl_exit_code) + (r && g_nl_exit_code == 13 ? 0x100u : 0u);
    return r;
  }
  if (g_psx_call_bail) {
    *outcome = base;
    return 1;
  }
  if (ctx->pc) {
    *outcome = base + 1;
    return 1;
  }
  if (check_contract && psx_call_contract(ctx, ret, sp)) {
    *outcome = base + 2;
    return 1;
  }
  if (dirty_ram_pump_boundary(ctx, ret, kPumpSiteCallReturn)) {
    *outcome = 0x100u + base + 3;
    return 1;
  }
  *outcome = base + 3;
  ctx->pc = 0;
  *out_next = ret;
  return 0;
}

// The call/return watch around an interpreted JALR.
PsxCallretEntry* callret_begin(CPUState* ctx, uint32_t pc, uint32_t target) {
  PsxCallretEntry& e = g_callret_ring[g_callret_seq++ & (PSX_CALLRET_RING_SIZE - 1)];
  const uint32_t* r = ctx->gpr;
  e = PsxCallretEntry{};
  e.cycle = psx_cycle_count;
  e.frame = uint32_t(s_frame_count);
  e.call_pc = pc;
  e.target = target;
  e.sp = r[PSX_REG_SP];
  e.ra = r[PSX_REG_RA];
  e.s0 = r[16];
  e.s3 = r[19];
  e.static_dispatches = uint32_t(g_dispatch_static_hits);
  e.interp_blocks = uint32_t(g_dirty_ram_blocks_run);
  e.exception_entries = uint32_t(exception_entries_total);
  return &e;
}

void callret_end(CPUState* ctx, PsxCallretEntry* e, uint32_t outcome) {
  const uint32_t* r = ctx->gpr;
  e->outcome = outcome;
  e->pc_after = ctx->pc;
  e->ra_after = r[PSX_REG_RA];
  e->sp_after = r[PSX_REG_SP];
  e->s0_after = r[16];
  e->s3_after = r[19];
  e->v0_after = r[PSX_REG_V0];
  e->bail = uint32_t(g_psx_call_bail);
  e->rfe_escape_pending = uint32_t(g_rfe_escape_pending);
  e->escape_reason = uint32_t(g_exc_escape_reason);
  e->in_exception = uint32_t(in_exception);
  e->static_dispatches = uint32_t(g_dispatch_static_hits) - e->static_dispatches;
  e->interp_blocks = uint32_t(g_dirty_ram_blocks_run) - e->interp_blocks;
  e->exception_entries = uint32_t(exception_entries_total) - e->exception_entries;
  e->func = g_debug_current_func_addr;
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

}  // namespace

namespace {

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

// The generic semantics after a call out of the interpreter in the quiet
// path's fetch or step, out of line.
[[gnu::noinline]] int exec_switch_generic(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_switch<false, false, false>(ctx, pc, insn, out_next, &callout);
}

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

[[gnu::noinline]] int exec_stepped_generic(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_stepped<false, false, false>(ctx, pc, insn, out_next, &callout);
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

}  // namespace

int exec_one_fetched_inner(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_insn<false, false, false>(ctx, pc, insn, out_next, &callout);
}

namespace {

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

namespace {
// exec_one_fetched's variants out of line, so each is compiled for its own
// register needs.
template <bool Quiet, bool Deferred>
[[gnu::noinline]] int exec_one_variant(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_latched<Quiet, Deferred, false>(ctx, pc, insn, out_next, &callout);
}
}  // namespace



namespace {

// Where a block stands between two of its instructions: the next address,
// the count of instructions begun (the guard's), and while a delay slot
// runs the branch's address, word and destination.
struct BlockAt {
  uint32_t c, n;
  bool in_slot, slot_call;
  int32_t saved_precise;
  uint32_t branch_pc, branch_word, branch_target;
};

// Each instruction runs on the quiet path while its conditions hold; they
// are made again after every instruction that called out of the interpreter
// and after every one that took the generic path. Calls run with
// g_precise_mode set around them, so they end the block. A branch, J or JAL
// on the quiet path leaves its delay slot to this loop (one copy of the
// instruction code for both): the slot runs next exactly as run_delay_slot
// would run it (a JAL's with g_precise_mode still set), then the branch is
// counted and ends the block.
[[gnu::noinline]] int block_loop(CPUState* ctx, const BlockAt& at, uint32_t guard, uint64_t* insns,
                                 uint32_t* end_pc, uint32_t* end_word) {
  uint32_t c = at.c;
  bool quiet = quiet_deferred_ok();
  uint32_t w;
  bool in_slot = at.in_slot, slot_call = at.slot_call;
  int32_t saved_precise = at.saved_precise;
  uint32_t branch_pc = at.branch_pc, branch_word = at.branch_word, branch_target = at.branch_target;
  // The instruction that ended the block is a branch or jump.
  bool transfer = false;
  for (uint32_t n = at.n;;) {
    if (in_slot) {
      w = fetch_slot_word(c);
      if (is_transfer_word(w)) [[unlikely]] {
        unsupported(c, w, PSX_UNSUPPORTED_DELAY_SLOT);
        ctx->pc = branch_target;
        if (slot_call) end_slot_call(ctx, saved_precise);
        in_slot = false;
        c = branch_pc;
        w = branch_word;
        ++*insns;
        break;
      }
    } else if ((c & 0x1F800000u) == 0) [[likely]] {
      w = fetch_word(c & 0x1FFFFCu);
    } else if (in_rom_window(c)) {
      w = fetch_rom_word(c);
    } else {
      w = psx_read_word_raw(c & ~3u);
      quiet = quiet_deferred_ok();
    }
    uint32_t next = 0;
    int r;
    bool callout = false;
    bool check = true;
    if (quiet) [[likely]] {
      r = exec_latched<true, true, true>(ctx, c, w, &next, &callout);
      check = callout;
      if (callout) [[unlikely]]
        quiet = quiet_deferred_ok();
    } else {
      // Already 0 on the quiet path: each instruction that set it ended the block.
      if (!in_slot) g_unsupported_seen = 0;
      const bool call = is_call_word(w);
      const int32_t precise = g_precise_mode;
      if (call) g_precise_mode = 1;
      r = exec_latched<false, false, false>(ctx, c, w, &next, &callout);
      if (call) g_precise_mode = precise;
      quiet = quiet_deferred_ok();
    }
    if (in_slot) [[unlikely]] {
      ++g_dirty_ram_insns_run;
      if (!slot_redirected(ctx, r)) ctx->pc = branch_target;
      if (slot_call) [[unlikely]]
        end_slot_call(ctx, saved_precise);
      in_slot = false;
      c = branch_pc;
      w = branch_word;
      ++*insns;
      transfer = true;
      break;
    }
    if (r == kSlotPending || r == kSlotPendingCall) {
      slot_call = r == kSlotPendingCall;
      if (slot_call) [[unlikely]] {
        saved_precise = g_precise_mode;
        g_precise_mode = 1;
      }
      in_slot = true;
      branch_pc = c;
      branch_word = w;
      branch_target = next;
      c += 4;
      continue;
    }
    ++*insns;
    if (r != 0 || (check && g_unsupported_seen)) {
      transfer = is_transfer_word(w);
      break;
    }
    c = next;
    if (n == guard) {
      *end_pc = c;
      return -1;
    }
    if ((n & kQuietRecheckMask) == 0) [[unlikely]]
      quiet = quiet_deferred_ok();
    ++n;
  }
  *end_pc = c;
  *end_word = w;
  return g_unsupported_seen ? 2 : transfer ? 3 : 1;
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

const std::array<PsxOneForm, 128> g_psx_one_forms[2] = {lean::make_one_forms<false>(), lean::make_one_forms<true>()};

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

void exec_delay_slot(CPUState* ctx, uint32_t slot_pc) { run_delay_slot<false, false>(ctx, slot_pc); }

bool dirty_ram_word_looks_decodable(uint32_t word) {
  const uint32_t op = word >> 26;
  switch (op) {
    case 0x00: {
      const uint32_t f = word & 63u;
      return f == 0x00 || (f >= 0x02 && f <= 0x04) || (f >= 0x06 && f <= 0x09) || f == 0x0C || f == 0x0D ||
             (f >= 0x10 && f <= 0x13) || (f >= 0x18 && f <= 0x1B) || (f >= 0x20 && f <= 0x27) || f == 0x2A ||
             f == 0x2B;
    }
    case 0x01: {
      const uint32_t rt = (word >> 16) & 31u;
      return rt == 0x00 || rt == 0x01 || rt == 0x10 || rt == 0x11;
    }
    default:
      return (op >= 0x02 && op <= 0x10) || op == 0x12 || (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) ||
             op == 0x2E || op == 0x30 || op == 0x32 || op == 0x38 || op == 0x3A;
  }
}

namespace {
// Steps 1-5 of the boundary check; true when control was redirected.
bool boundary_redirected(CPUState* ctx, uint32_t pc, uint32_t site) {
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
  if (!psx_interrupts_checked_at_current_cycle(pc)) {
    const uint32_t saved_resume = g_dirty_safe_resume_pc;
    const uint32_t saved_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = pc;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = saved_resume;
    g_cosim_dirty_pump_site = saved_site;
  }
  if (g_psx_call_bail) return true;
  if (ctx->pc != 0 && ((ctx->pc ^ pc) & 0x1FFFFFFFu) != 0) return true;
  if (ctx->pc == 0 && pc != 0) ++g_async_rfe_fire_count;
  return false;
}
}  // namespace

int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, uint32_t site) {
  if (boundary_redirected(ctx, pc, site)) return 1;
  ctx->pc = pc;
  return 0;
}

int psx_call_contract(CPUState* ctx, uint32_t expected_return, uint32_t expected_sp) {
  const uint32_t sp = ctx->gpr[PSX_REG_SP];
  if (g_psx_call_bail) {
    if (((ctx->pc ^ expected_return) & 0x1FFFFFFFu) == 0 && sp == expected_sp) {
      ctx->pc = 0;
      g_psx_call_bail = 0;
      ++g_psx_bail_resolved;
      return 0;
    }
    return 1;
  }
  const uint32_t ra = ctx->gpr[PSX_REG_RA];
  if (sp == expected_sp && ((ra ^ expected_return) & 0x1FFFFFFFu) == 0) return 0;
  ++g_psx_bail_first;
  g_psx_call_bail = 1;
  psx_bail_record(expected_return, expected_sp, ra, sp);
  ctx->pc = ra;
  return 1;
}

int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* out_next) {
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 3;
  ctx->pc = 0;
  psx_dispatch_call(ctx, target, return_pc);
  g_exec_phase = saved_phase;
  if (g_psx_call_bail) {
    g_nl_exit_code = 11;
    return 1;
  }
  if (ctx->pc) {
    g_nl_exit_code = 12;
    return 1;
  }
  ctx->pc = return_pc;
  g_nl_exit_code = 13;
  if (boundary_redirected(ctx, return_pc, kPumpSiteCallReturn)) return 1;
  ctx->pc = 0;
  *out_next = return_pc;
  return 0;
}

int dirty_ram_interp_is_active() { return g_dirty_interp_active; }
int32_t psx_exec_phase() { return g_exec_phase; }

void dirty_ram_ld_delay_discard() {
  g_ld_pend_armed = false;
  g_ld_pend_age = 0;
  g_ld_pend_rt = 0;
  g_ld_pend_val = 0;
}

void dirty_ram_irq_ambient_resync_after_restore() {
  s_interp_entry_poll = 0;
  s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

int interp_init(CPUState*) { return 0; }
int interp_step(CPUState*) { return 0; }
int interp_run(CPUState*, uint64_t) { return 0; }
int interp_hit_breakpoint(uint32_t) { return 0; }
int interp_break_add(uint32_t) { return -1; }
int interp_break_remove(uint32_t) { return 0; }
int interp_break_clear_all() { return 0; }
int interp_trace_enable(int) { return 0; }
int interp_trace_count() { return 0; }
int interp_trace_get(int, uint32_t*, uint32_t*) { return 0; }
