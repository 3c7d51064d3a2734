// Exception delivery. Least form: see core/psx_exception.h.
#include "core/psx_exception.h"

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_scheduler.h"

int32_t in_exception = 0;
int32_t exception_nest_depth = 0;
uint64_t exception_entries_total = 0;
uint64_t post_exception_cooldown_until = 0;
uint32_t g_exception_real_epc = 0;
int32_t g_exc_escape_reason = 0;
int32_t g_rfe_escape_pending = 0;
int32_t g_pending_exception_longjmp = 0;

namespace {

uint64_t s_setjmp_epoch = 0;

constexpr uint32_t kSrBev = 1u << 22;
constexpr uint32_t kCauseCodeMask = 0x7Cu;

// Word-aligned, and in the first 2 MiB of the map or in the BIOS ROM.
bool usable_resume_pc(uint32_t pc) {
  if (pc == 0 || (pc & 3)) return false;
  const uint32_t p = pc & 0x1FFFFFFFu;
  return (pc & 0x1FE00000u) == 0 || (p >= 0x1FC00000u && p <= 0x1FC7FFFFu);
}

// The effect of the vector's LUI k0 / ADDIU k0, k0 pair, without running the
// vector's jump.
uint32_t find_handler(CPUState* ctx) {
  if (ctx->cop0[PSX_COP0_SR] & kSrBev) return 0xBFC00180u;
  const uint32_t w0 = ctx->read32(0x80000080u);
  const uint32_t w1 = ctx->read32(0x80000084u);
  const uint32_t handler = ((w0 & 0xFFFFu) << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFFu)));
  const uint32_t rt = (w1 >> 16) & 31u;
  if (rt) ctx->gpr[rt] = handler;
  return handler;
}

}  // namespace

void psx_exception_deliver_interrupt(CPUState* ctx) {
  uint32_t& sr = ctx->cop0[PSX_COP0_SR];
  const int32_t prev_in_exception = in_exception;
  const uint32_t entry_istat = i_stat;
  in_exception = 1;
  ++exception_nest_depth;
  ++exception_entries_total;

  ctx->cop0[PSX_COP0_CAUSE] &= ~kCauseCodeMask;
  psx_irq_refresh_cause_ip2();
  g_rfe_escape_pending = 0;
  sr = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);

  uint32_t candidate = g_dirty_safe_resume_pc;
  if (!candidate) candidate = psx_compiled_irq_resume_pc();
  if (!candidate && psx_scheduler_top_level_resume_active()) candidate = ctx->pc;
  uint32_t epc;
  if (usable_resume_pc(candidate)) {
    epc = candidate;
    g_exc_escape_reason = 0;
  } else {
    ctx->write32(PSX_EXCEPTION_SENTINEL, 0);
    epc = PSX_EXCEPTION_SENTINEL;
    g_exc_escape_reason = 3;
  }
  ctx->cop0[PSX_COP0_EPC] = epc;
  g_exception_real_epc = epc;

  const uint32_t handler = find_handler(ctx);
  g_psx_call_bail = 0;
  const int32_t saved_depth = g_psx_dispatch_depth;
  g_psx_dispatch_depth = 0;
  ++s_setjmp_epoch;
  psx_dispatch_call(ctx, handler, epc);
  g_psx_dispatch_depth = saved_depth;

  g_rfe_escape_pending = 0;
  g_exc_escape_reason = 0;
  if (!(sr & 1u)) sr = (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);
  in_exception = prev_in_exception;
  if (exception_nest_depth > 0) --exception_nest_depth;

  // A handler that acknowledged nothing waits long before the next delivery;
  // one that took the serial-port interrupt may be re-entered at once.
  const uint32_t hw = i_stat & i_mask;
  const uint64_t now = psx_get_cycle_count();
  if (hw && i_stat == entry_istat)
    post_exception_cooldown_until = now + 8192;
  else if ((hw & 0x80u) || ((entry_istat & 0x80u) && !(i_stat & 0x80u)))
    post_exception_cooldown_until = 0;
  else
    post_exception_cooldown_until = now + 128;

  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

void psx_rfe_escape_check(CPUState*) {}

int psx_rfe_mark_escape() {
  if (in_exception) {
    g_rfe_escape_pending = 1;
    if (g_exc_escape_reason != 3) g_exc_escape_reason = 1;
  }
  return in_exception;
}

int psx_restore_state_escape() { return 0; }

uint64_t psx_exception_setjmp_epoch() { return s_setjmp_epoch; }

void interrupts_log_last_vblank_irqctx(const char*) {}
