// The interpreter's nested calls: JAL and JALR run their callee to its
// return through translated code, a native overlay module or the BIOS
// dispatcher (call_sequence), checked afterwards by the call contract and
// the boundary check; the call/return watch around an interpreted JALR.
#include "core/interpreter.h"

#include <cstdint>

#include "core/interpreter_internal.h"

using namespace interp_detail;

namespace interp_detail {

// Tries translated code, then a native overlay module, then interpretation by the driving loop,
// then the BIOS dispatcher. With base 2 or 7, outcome base is a bail, base + 1 a resume address
// left by the callee, base + 2 a broken contract and base + 3 a clean return. Adding 0x100 means
// the boundary check redirected control, so 0x105 is a translated callee that returned before
// control moved elsewhere.
int call_sequence(CPUState* ctx, uint32_t pc, uint32_t target, bool is_jal, bool check_contract,
                  uint32_t* out_next, uint32_t* outcome) {
  if (g_precise_mode || g_ls_replay_active) {
    ctx->pc = target;
    *outcome = 1;
    return 1;
  }
  // Taken before the callee runs, because the contract compares sp afterwards. The delay slot has
  // already run, so the return address is pc + 8.
  const uint32_t sp = ctx->gpr[PSX_REG_SP];
  const uint32_t ret = pc + 8;
  // Zero is the state of an ordinary return; a callee that must resume elsewhere leaves a nonzero
  // pc.
  ctx->pc = 0;
  uint32_t base = 2;  // outcome codes after translated code; 7 after a native module
  int ran = interp_enter_compiled(ctx, target);
  if (!ran) {
    ctx->pc = 0;
    ran = psx_hook_overlay_call_native(ctx, target);
    base = 7;
  }
  if (!ran) {
    // Segment bits are ignored: 0x80012340 passes the range tests, while 0x80001234 lies in the
    // first 64 KiB and goes to the dispatcher.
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
    // Code 13 with a nonzero result means the callee returned but the boundary check redirected
    // control, giving 0x10D.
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
  // A JALR linking into another register skips this, since the contract compares r31 with the
  // return address.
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
  // Starting values; callret_end replaces them with differences, which stay right when the 32-bit
  // counts wrap.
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

}  // namespace interp_detail

namespace {
// Steps 1-5 of the boundary check; true when control was redirected.
bool boundary_redirected(CPUState* ctx, uint32_t pc, uint32_t site) {
  // Recorded even when the check below is skipped, so the poll distance restarts here either way.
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
  // Segment aliases count as the same address: 0xA0012340 matches 0x80012340.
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
    // Recursive calls can share a return address, so sp must also match to identify the frame.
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
  // Outer frames compare this address with their own expected return to resolve the bail.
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
  // Set before the boundary check, so a clean return here is not counted in g_async_rfe_fire_count
  // unless the interrupt check clears pc.
  ctx->pc = return_pc;
  g_nl_exit_code = 13;
  if (boundary_redirected(ctx, return_pc, kPumpSiteCallReturn)) return 1;
  ctx->pc = 0;
  *out_next = return_pc;
  return 0;
}
