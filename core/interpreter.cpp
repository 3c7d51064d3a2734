// The interpreter: the tables and counters of core/interpreter.h, the
// out-of-line parts of the instruction semantics, the general block loop
// and the inert interp_* interface. The semantics themselves, the step and
// the load-delay latch are in core/interpreter_internal.h.
#include "core/interpreter.h"

#include <cstdint>

#include "core/interpreter_internal.h"

using namespace interp_detail;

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

namespace interp_detail {

int exec_switch_generic(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_switch<false, false, false>(ctx, pc, insn, out_next, &callout);
}

int exec_stepped_generic(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_stepped<false, false, false>(ctx, pc, insn, out_next, &callout);
}

int block_loop(CPUState* ctx, const BlockAt& at, uint32_t guard, uint64_t* insns, uint32_t* end_pc,
               uint32_t* end_word) {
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

}  // namespace interp_detail

int exec_one_fetched_inner(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* out_next) {
  bool callout = false;
  return exec_insn<false, false, false>(ctx, pc, insn, out_next, &callout);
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