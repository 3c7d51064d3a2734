// Exception delivery: see core/psx_exception.h.
#include "core/psx_exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_scheduler.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"
#include "devices/dma.h"
#include "platform/fiber.h"

// Runs the guest's interrupt handler as a nested dispatch and then puts the interrupted code's
// state back. A delivery records itself, pushes SR, picks an EPC, saves registers and engine
// state, arms exception_jmpbuf and dispatches the handler; the escape functions further down leave
// that handler by jumping back to the buffer. A decision function without side effects then says
// whether the registers are restored, and a changed guest thread is either deferred or handed to
// the scheduler by a long jump. The buffer, its owner fiber and the dispatch depth are kept in
// locals so that deliveries can nest.
PsxRelaxed<int32_t> in_exception{0};
int32_t exception_nest_depth = 0;
uint64_t exception_entries_total = 0;
uint64_t post_exception_cooldown_until = 0;
uint32_t g_exception_real_epc = 0;
int32_t g_exc_escape_reason = 0;
int32_t g_rfe_escape_pending = 0;
int32_t g_pending_exception_longjmp = 0;
std::jmp_buf exception_jmpbuf;
uint64_t g_exc_setjmp_epoch = 0;
platform::Fiber* g_exception_owner_fiber = nullptr;
PsxIrqCtxRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
uint64_t g_irqctx_seq = 0;
uint64_t g_psx_bail_anomaly = 0;

namespace {

constexpr uint32_t kSrBev = 1u << 22;
constexpr uint32_t kCauseCodeMask = 0x7Cu;
constexpr uint32_t kProbeWord = 0x80079D44u;
constexpr uint32_t kTcbInUse = 0x4000u;

enum : int { kThreadSwitchNow = 30, kThreadSwitchDeferred = 31 };
// Restore events: the two escapes as they start, then the handler's buffer
// resumed by a restore escape (dispatch again) or by any other escape.
enum : int { kRestoreEscapeStart = 1, kRestoreLongjmpStart = 2, kRestoreRearm = 3, kRestoreEscaped = 4 };

// Value handed through the current long jump to exception_jmpbuf.
int s_escape_value = 0;

// The environment is read on the first call only; a change made later in the run has no effect.
// The two settings below work the same way.
int restore_mode_setting() {
  static const int mode = psx_exc_parse_restore_mode(std::getenv("PSX_SAME_THREAD_RESTORE"));
  return mode;
}
int clear_latch_setting() {
  static const int on = psx_exc_parse_clear_latch(std::getenv("PSX_EXC_CLEAR_RESUME_LATCH"));
  return on;
}
int defer_switch_setting() {
  static const int on = psx_exc_parse_defer_switch(std::getenv("PSX_DEFER_SWITCH"));
  return on;
}

// Word-aligned, and in the first 2 MiB of the map or in the BIOS ROM.
bool usable_resume_pc(uint32_t pc) {
  if (pc == 0 || (pc & 3)) return false;
  const uint32_t p = pc & 0x1FFFFFFFu;
  // Both tests ignore the segment: 0x80010000 and 0xA0010000 pass, while 0x80200000 fails because
  // bit 21 survives the mask.
  return (pc & 0x1FE00000u) == 0 || (p >= 0x1FC00000u && p <= 0x1FC7FFFFu);
}

// The effect of the vector's LUI / ADDIU pair, without running the vector's
// jump.
uint32_t find_handler(CPUState* ctx) {
  if (ctx->cop0[PSX_COP0_SR] & kSrBev) return 0xBFC00180u;
  const uint32_t w0 = ctx->read32(0x80000080u);
  const uint32_t w1 = ctx->read32(0x80000084u);
  // The low half is sign-extended as ADDIU does it: halves 0x0001 and 0x8000 give 0x00010000 -
  // 0x8000 = 0x00008000.
  const uint32_t handler = ((w0 & 0xFFFFu) << 16) + uint32_t(int32_t(int16_t(w1 & 0xFFFFu)));
  const uint32_t rt = (w1 >> 16) & 31u;
  // The skipped vector code would leave the address in this register as well. Register 0 must stay
  // zero.
  if (rt) ctx->gpr[rt] = handler;
  return handler;
}

// The current TCB read through the kernel's process control block.
uint32_t current_tcb(CPUState* ctx) {
  // A null control block pointer gives 0, which callers take as "thread unknown".
  const uint32_t w = ctx->read32(0x108u);
  return w ? ctx->read32(w & 0x1FFFFFFFu) : 0;
}

// Neither pc nor any cop0 register is held here, so put_back leaves those to its caller.
struct SavedRegs {
  uint32_t gpr[32];
  uint32_t hi, lo;
};

void put_back(CPUState* ctx, const SavedRegs& r) {
  std::memcpy(ctx->gpr, r.gpr, sizeof r.gpr);
  ctx->hi = r.hi;
  ctx->lo = r.lo;
}

}  // namespace

int psx_exc_parse_restore_mode(const char* value) {
  if (!value || !*value) return -1;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  // The number must reach the end of the string and lie in range: "2" gives 2, "2x" and "4" give
  // -1.
  if (*end != '\0' || v < -1 || v > 3) return -1;
  return int(v);
}

int psx_exc_parse_clear_latch(const char* value) {
  if (!value || !*value) return 1;
  // Text without a leading number parses as 0 and so turns the switch off.
  return std::atoi(value) != 0;
}

int psx_exc_parse_defer_switch(const char* value) {
  if (!value || !*value) return 1;
  return value[0] != '0';
}

PsxRestoreOutcome psx_exc_restore_decision(const PsxRestoreInput& in) {
  PsxRestoreOutcome out{0, 0, 0};
  int32_t reason = in.reason;
  // An escape out of a sentinel delivery counts as an RFE escape.
  if (reason == 3 && in.escaped) reason = 1;
  // An unknown thread (0) never counts as the same one, even when both reads gave 0.
  const bool same = in.before != 0 && in.before == in.after;
  // Compared without the segment, so an EPC of 0x80010000 matches a return to 0xA0010000.
  const bool returned = ((in.pc ^ in.epc) & 0x1FFFFFFFu) == 0;
  if (reason == 3) {
    out.restored = 1;
    return out;
  }
  if (in.epc == PSX_EXCEPTION_SENTINEL && (reason == 1 || reason == 2) && same) {
    out.restored = 1;
    out.same_thr = 1;
    out.resume_at = 1;
    return out;
  }
  bool restore = false;
  switch (in.mode) {
    case 1: restore = in.epc != 0 && returned; break;
    case 2: restore = in.epc != 0 && returned && same; break;
    case 3: restore = (reason == 1 || reason == 2) && same; break;
    default: break;
  }
  if (restore) {
    out.restored = 1;
    out.same_thr = 1;
  }
  return out;
}

void psx_exception_deliver_interrupt(CPUState* ctx) {
  uint32_t& sr = ctx->cop0[PSX_COP0_SR];
  const uint32_t sr_entry = sr;

  // The delivery record; later fields of this delivery go into this slot.
  const uint64_t seq = g_irqctx_seq++;
  PsxIrqCtxRecord& rec = g_irqctx_ring[seq % PSX_IRQCTX_RING_SIZE];
  rec = PsxIrqCtxRecord{};
  rec.seq = seq;
  rec.cycle = psx_get_cycle_count();
  rec.frame = uint32_t(s_frame_count);
  rec.istat = i_stat;
  rec.imask = i_mask;
  rec.sr = sr_entry;
  rec.probe = ctx->read32(kProbeWord);
  rec.cd_dma = uint32_t(dma_cdrom_transfer_active());
  rec.vblank = (i_stat & i_mask & 1u) ? 1u : 0u;
  rec.dma_depth = uint32_t(g_dma_exec_depth);
  ls_note_exception_entry();

  const int32_t prev_in_exception = in_exception;
  const uint32_t entry_istat = i_stat;
  in_exception = 1;
  ++exception_nest_depth;
  ++exception_entries_total;

  ctx->cop0[PSX_COP0_CAUSE] &= ~kCauseCodeMask;
  psx_irq_refresh_cause_ip2();
  g_rfe_escape_pending = 0;
  // Pushes the three mode/enable pairs: low bits 0x01 become 0x04, which leaves interrupts
  // disabled and the CPU in kernel mode.
  sr = (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu);

  // The first nonzero source wins, even if it then proves unusable: the later ones are not tried
  // and the sentinel is used.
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
  rec.candidate = candidate;
  rec.epc = epc;
  rec.sp = ctx->gpr[PSX_REG_SP];
  rec.pump_site = g_cosim_dirty_pump_site;

  SavedRegs regs;
  // Copied before find_handler runs, because that writes a register the interrupted code may be
  // using.
  std::memcpy(regs.gpr, ctx->gpr, sizeof regs.gpr);
  regs.hi = ctx->hi;
  regs.lo = ctx->lo;

  const uint32_t before = current_tcb(ctx);
  const uint32_t handler = find_handler(ctx);

  // Engine state saved around the handler. None of these locals changes
  // after the buffer is armed, so they survive the long jumps back to it.
  platform::Fiber* const saved_owner = g_exception_owner_fiber;
  // A long jump must land on the stack that armed the buffer; the escape functions compare the
  // running fiber with this one.
  g_exception_owner_fiber = platform::fiber_current();
  g_pending_exception_longjmp = 0;
  if (g_psx_call_bail) {
    g_psx_call_bail = 0;
    ++g_psx_bail_anomaly;
  }
  const int32_t saved_interp_active = g_dirty_interp_active;
  g_dirty_interp_active = 0;
  const bool clear_latch = clear_latch_setting() != 0;
  const uint32_t saved_safe_resume = g_dirty_safe_resume_pc;
  // A nested delivery looks at this latch first. If it stayed set, that delivery would take the
  // outer code's resume address as its own EPC.
  if (clear_latch) g_dirty_safe_resume_pc = 0;
  std::jmp_buf saved_buf;
  // There is one global buffer, so a nested delivery has to keep the outer handler's copy and put
  // it back before returning.
  std::memcpy(saved_buf, exception_jmpbuf, sizeof(std::jmp_buf));
  const int32_t saved_phase = g_exec_phase;
  g_exec_phase = 3;
  const int32_t saved_depth = g_psx_dispatch_depth;
  g_psx_dispatch_depth = 0;
  // Translated functions left by a long jump never end their cycle batch.
  const int32_t saved_bb_defer = g_psx_cyc_bb_defer;
  // Counts once per delivery; going back to rearm does not advance it.
  ++g_exc_setjmp_epoch;

  // Both are written after the first arming. Without volatile, a local changed between setjmp and
  // longjmp has an indeterminate value after the jump.
  volatile uint32_t dispatch_at = handler;
  volatile int escaped = 0;
rearm:
  // setjmp's result may be compared but not portably stored, so the branches below read the value
  // from s_escape_value.
  if (setjmp(exception_jmpbuf) == 0) {
    psx_dispatch(ctx, dispatch_at);
  } else if (s_escape_value == 2) {
    // The guest restored a context inside the handler: carry on there.
    ++rec.restores;
    // The jump skipped the dispatch levels that would have counted themselves down.
    g_psx_dispatch_depth = 0;
    psx_hook_log_restore_event(kRestoreRearm, ctx, 2);
    g_psx_cyc_bb_defer = saved_bb_defer;
    // The restored context's pc becomes the new start, and the buffer is armed again before
    // dispatching there.
    dispatch_at = ctx->pc;
    goto rearm;
  } else {
    g_psx_dispatch_depth = 0;
    psx_hook_log_restore_event(kRestoreEscaped, ctx, 1);
    g_psx_cyc_bb_defer = saved_bb_defer;
    escaped = 1;
  }

  g_exception_owner_fiber = saved_owner;
  g_dirty_interp_active = saved_interp_active;
  if (clear_latch) g_dirty_safe_resume_pc = saved_safe_resume;
  std::memcpy(exception_jmpbuf, saved_buf, sizeof(std::jmp_buf));
  g_exec_phase = saved_phase;
  g_psx_dispatch_depth = saved_depth;

  // The restore decision.
  const uint32_t after = current_tcb(ctx);
  int mode = restore_mode_setting();
  // With no explicit setting, mode 3 applies under the self-check and mode 1 otherwise.
  if (mode < 0) mode = psx_hook_selfcheck_enabled() ? 3 : 1;
  const PsxRestoreInput in{mode, g_exc_escape_reason, escaped, g_exception_real_epc, ctx->pc, before, after};
  const PsxRestoreOutcome out = psx_exc_restore_decision(in);
  if (out.resume_at) {
    if (psx_scheduler_top_level_resume_active()) {
      if (psx_compiled_irq_resume_pc())
        ctx->pc = psx_compiled_irq_resume_pc();
      else if (psx_last_irq_check_pc())
        ctx->pc = psx_last_irq_check_pc();
    } else {
      ctx->pc = 0;
    }
  }
  rec.exit_pc = ctx->pc;
  rec.reason = uint32_t(g_exc_escape_reason);
  rec.same_thr = uint32_t(out.same_thr);
  rec.restored = uint32_t(out.restored);
  // The exit values must be read before put_back overwrites them.
  rec.v0_exit = ctx->gpr[2];
  rec.v0_saved = regs.gpr[2];
  rec.v1_exit = ctx->gpr[3];
  rec.v1_saved = regs.gpr[3];
  rec.ra_exit = ctx->gpr[31];
  rec.ra_saved = regs.gpr[31];
  if (out.restored) put_back(ctx, regs);

  g_rfe_escape_pending = 0;
  g_exc_escape_reason = 0;
  // Pops SR only if interrupts are still disabled, that is, when the handler's own RFE has not
  // enabled them again: 0x04 goes back to 0x01.
  if (!(sr & 1u)) sr = (sr & ~0x3Fu) | ((sr >> 2) & 0x0Fu);
  // Returns to the outer value rather than 0, since a nested delivery ends inside another handler.
  in_exception = prev_in_exception;
  if (exception_nest_depth > 0) --exception_nest_depth;

  // A handler that acknowledged nothing waits long before the next delivery;
  // one that took the serial-port interrupt may be re-entered at once.
  const uint32_t hw = i_stat & i_mask;
  const uint64_t now = psx_get_cycle_count();
  // Tested first, so an unchanged I_STAT of 0x80 waits 8192 cycles if that bit is enabled, while
  // 0x81 at entry and 0x01 now clears the wait.
  if (hw && i_stat == entry_istat)
    post_exception_cooldown_until = now + 8192;
  else if ((hw & 0x80u) || ((entry_istat & 0x80u) && !(i_stat & 0x80u)))
    post_exception_cooldown_until = 0;
  else
    post_exception_cooldown_until = now + 128;

  if (g_ls_suppress_record > 0) --g_ls_suppress_record;

  // The thread hand-off: the handler switched guest threads.
  if (prev_in_exception || !psx_hle_scheduler_enabled()) return;
  if (!before || !after || before == after || ctx->read32(after & 0x1FFFFFFFu) != kTcbInUse) return;
  if (psx_hook_overlay_thread_switch_bail()) return;
  const uint32_t real_epc = g_exception_real_epc;
  // Used when host frames of the interrupted code are live, since a jump to the scheduler would
  // drop them. The address mask rules out the lowest 64 KiB: 0x80010000 qualifies, 0x80000048 does
  // not.
  if (defer_switch_setting() && (real_epc & 0x1FFF0000u) && (g_psx_dispatch_depth || g_call_unit_depth) &&
      real_epc && !(real_epc & 3u) && real_epc != PSX_EXCEPTION_SENTINEL) {
    // Undoes the handler's visible effects, so the old thread runs on as if not switched; the
    // switch itself is left recorded as pending.
    put_back(ctx, regs);
    sr = sr_entry;
    ctx->pc = real_epc;
    psx_sched_set_current_tcb(ctx, before);
    psx_irq_defer_thread_switch(before, after);
    psx_irq_clear_compiled_resume_pc();
    psx_hook_log_thread_event(kThreadSwitchDeferred, ctx, before, after, real_epc);
    return;
  }
  psx_hook_log_thread_event(kThreadSwitchNow, ctx, before, after, ctx->pc);
  psx_irq_clear_compiled_resume_pc();
  g_dirty_interp_active = 0;
  // Must be filled in before the jump, as it carries the thread to run next.
  g_sched_escape = PsxSchedEscape{1, after, 0};
  std::longjmp(g_scheduler_jmpbuf, 1);
}

void psx_rfe_escape_check(CPUState* ctx) {
  if (!g_rfe_escape_pending || !in_exception) return;
  // Leaves the request pending, as does the fiber test below, so a later dispatch can still act on
  // it.
  if (ctx->pc == PSX_EXCEPTION_SENTINEL) return;
  if (platform::fiber_current() != g_exception_owner_fiber) return;
  g_rfe_escape_pending = 0;
  if (g_exc_escape_reason == 3) g_exc_escape_reason = 1;
  psx_hook_overlay_escape_fixup(g_exc_setjmp_epoch);
  s_escape_value = 1;
  std::longjmp(exception_jmpbuf, 1);
}

int psx_rfe_mark_escape() {
  if (in_exception) {
    g_rfe_escape_pending = 1;
    // Reason 3 is kept here and becomes 1 only if the escape jump is really made.
    if (g_exc_escape_reason != 3) g_exc_escape_reason = 1;
  }
  return in_exception;
}

namespace {
uint32_t debug_pc() { return debug_cpu_ptr ? debug_cpu_ptr->pc : 0; }
}  // namespace

int psx_restore_state_escape() {
  if (!in_exception) return 0;
  // Value 2 makes the delivery dispatch again at ctx->pc instead of ending the handler.
  psx_hook_log_restore_event(kRestoreEscapeStart, debug_cpu_ptr, 2);
  deferred_exception_longjmp(2, debug_pc());
}

void psx_exception_longjmp() {
  psx_hook_log_restore_event(kRestoreLongjmpStart, debug_cpu_ptr, 1);
  deferred_exception_longjmp(1, debug_pc());
}

void deferred_exception_longjmp(int value, uint32_t) {
  psx_hook_overlay_escape_fixup(g_exc_setjmp_epoch);
  platform::Fiber* const here = platform::fiber_current();
  if (g_exception_owner_fiber && g_exception_owner_fiber != here) {
    // The owner fiber's ChangeThread performs the jump on its own stack.
    g_pending_exception_longjmp = value;
    platform::fiber_switch(g_exception_owner_fiber);
  }
  s_escape_value = value;
  std::longjmp(exception_jmpbuf, value);
}

uint64_t psx_exception_setjmp_epoch() { return g_exc_setjmp_epoch; }

void psx_exception_owner_longjmp(int value) {
  s_escape_value = value;
  std::longjmp(exception_jmpbuf, value);
}

void interrupts_log_last_vblank_irqctx(const char* tag) {
  const uint64_t n = g_irqctx_seq < PSX_IRQCTX_RING_SIZE ? g_irqctx_seq : PSX_IRQCTX_RING_SIZE;
  // Walks back from the newest record; with no deliveries n is 0, so the index never underflows.
  for (uint64_t i = 0; i < n; ++i) {
    const PsxIrqCtxRecord& r = g_irqctx_ring[(g_irqctx_seq - 1 - i) % PSX_IRQCTX_RING_SIZE];
    if (!r.vblank) continue;
    std::fprintf(stderr,
                 "kestrovan: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                 "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                 tag ? tag : "?", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                 r.restored, r.same_thr, r.reason, r.exit_pc, r.epc, r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved);
    std::fflush(stderr);
    return;
  }
}
