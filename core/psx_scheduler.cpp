// The guest-thread scheduler and the guest system calls: see
// core/psx_scheduler.h.
#include "core/psx_scheduler.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_hooks.h"
#include "core/frame_counter.h"
#include "platform/atomic_file.h"
#include "platform/fiber.h"

// Runs guest code from a top-level loop and moves the CPU between guest threads whose contexts are
// kept in TCBs in guest RAM. A ChangeThread SYSCALL reaches change_thread, which either long-jumps
// back to the loop in psx_scheduler_run with the target made current, or switches to a host fiber
// belonging to the target. Both ways work on one shared CPUState, so a live context has to be
// saved before the target's is loaded over it. g_sched_escape tells the loop why it was re-entered
// and must be filled in before the jump, and g_scheduler_jmpbuf must already be armed.
PsxSchedEscape g_sched_escape = {0, 0, 0};
std::jmp_buf g_scheduler_jmpbuf;
int32_t g_in_scheduler_run = 0;
int32_t g_sched_top_level_resume = 0;
uint32_t g_sched_return_tcb = 0;
int32_t g_return_to_lobby_req = 0;
int32_t g_pc0_reason = 0;
PsxSchedEscapeRecord g_sched_escape_ring[256];
uint64_t g_sched_escape_seq = 0;
PsxThreadCtxRecord g_thread_ctx_ring[256];
uint64_t g_thread_ctx_ring_seq = 0;

namespace {

constexpr uint32_t kProcessBlockWord = 0x108u;
// These two kernel words hold the table's address and its length in bytes; they are not the table
// itself.
constexpr uint32_t kTcbTableBase = 0x110u;
constexpr uint32_t kTcbTableSize = 0x114u;
constexpr uint32_t kSrBev = 1u << 22;
// Register 26 sits between register 25 at 12 + 4 * 24 = 108 and register 27 at 116. The normal
// save and restore skip this word; resume_current reads it.
constexpr uint32_t kK0OffsetInTcb = 112;
constexpr uint32_t kFiberSlots = 32;

// Thread events reported to the debug server.
enum : int {
  kEvSaved = 1,
  kEvRestored = 2,
  kEvAccepted = 3,
  kEvInvalid = 4,
  kEvSelf = 5,
  kEvClosed = 6,
  kEvNotRunnable = 7,
  kEvSwitched = 8,
  kEvResumed = 9,
  kEvFiberStart = 10,
  kEvFiberEnd = 11,
  kEvFiberReturn = 12,
  kEvFiberDone = 13,
  kEvCallOutside = 20,
  kEvCallInside = 24,
  kEvFiberDoneInside = 26,
};

int s_hle_default = 1;

// Drops the top three address bits, so 0x80001234 and 0xA0001234 both become 0x00001234.
uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }

[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fatalf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  trap_crash(buf);
}

// Moves the two lower mode/interrupt bit pairs of SR up one level, as exception entry does, and
// leaves the lowest pair 0: 0x401 becomes 0x404. The old pair in bits 4-5 is lost.
uint32_t pushed_sr(uint32_t sr) { return (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu); }
// Moves the pairs back down: 0x404 becomes 0x401. Bits 4-5 come out as 0, because the pair that
// pushed_sr dropped cannot be recovered.
uint32_t popped_sr(uint32_t saved) { return (saved & ~0x3Fu) | ((saved >> 2) & 0x0Fu); }

// Record 256 overwrites slot 0, so the ring holds the latest 256 moves. SP, RA and SR are taken
// from the live context, which is why a restore must call this after loading the registers.
void record_ctx(CPUState* ctx, uint8_t kind, uint32_t tcb, uint32_t pc) {
  const uint64_t seq = g_thread_ctx_ring_seq++;
  PsxThreadCtxRecord& r = g_thread_ctx_ring[seq % 256];
  r = PsxThreadCtxRecord{uint32_t(seq),
                         uint32_t(s_frame_count),
                         kind,
                         tcb,
                         pc,
                         ctx->gpr[PSX_REG_SP],
                         ctx->gpr[PSX_REG_RA],
                         ctx->cop0[PSX_COP0_SR],
                         ctx->cop0[PSX_COP0_EPC]};
}

void record_escape(CPUState* ctx, uint32_t from, uint32_t to) {
  const uint64_t seq = g_sched_escape_seq++;
  g_sched_escape_ring[seq % 256] = PsxSchedEscapeRecord{
      uint32_t(seq), uint32_t(s_frame_count), 1, from, to, 0, ctx->pc, ctx->gpr[PSX_REG_RA], ctx->gpr[PSX_REG_SP]};
}

void sentinel_check(uint32_t tcb, uint32_t pc, const char* where) {
  if (pc == PSX_EXCEPTION_SENTINEL)
    fatalf("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", PSX_EXCEPTION_SENTINEL, tcb,
           where);
}

// Resume-current: the thread-switch fallback.
int resume_current(CPUState* ctx) {
  // Continues the thread that the kernel calls current, without saving anything first: whatever
  // its TCB holds replaces the live registers. The result 1 sends the calling translated function
  // back to the dispatcher, which goes on at ctx->pc.
  const uint32_t t = psx_sched_current_tcb(ctx);
  uint32_t& sr = ctx->cop0[PSX_COP0_SR];
  if (t) {
    const uint32_t b = phys(t);
    // Unlike psx_restore_context_from_tcb, this loads register 26 too. The resume address goes
    // straight into ctx->pc here, so k0 is not needed to carry it.
    for (uint32_t n = 1; n < 32; ++n)
      ctx->gpr[n] = ctx->read32(b + (n == 26 ? kK0OffsetInTcb : psx_tcb_reg_offset(n)));
    ctx->hi = ctx->read32(b + PSX_TCB_OFF_HI);
    ctx->lo = ctx->read32(b + PSX_TCB_OFF_LO);
    ctx->pc = ctx->read32(b + PSX_TCB_OFF_PC);
    sr = popped_sr(ctx->read32(b + PSX_TCB_OFF_SR));
    if (in_exception) {
      g_exc_escape_reason = 2;
      g_rfe_escape_pending = 0;
      psx_exception_longjmp();
    }
    return 1;
  }
  // With no current TCB this acts like a return from exception: the SR pairs move down and
  // execution goes on at EPC. Bits 4-5 keep their value here, whereas popped_sr clears them.
  sr = (sr & ~0x0Fu) | ((sr >> 2) & 0x0Fu);
  ctx->pc = ctx->cop0[PSX_COP0_EPC];
  return 1;
}

// ---------------------------------------------------------------------------
// Host-fiber back end.

struct HostThread {
  uint32_t tcb;
  platform::Fiber* fiber;
  // Where control goes when the thread's top-level code returns. It is rewritten on each switch to
  // the thread, so the latest switcher gets the CPU back.
  platform::Fiber* return_fiber;
  uint32_t return_tcb;
  CPUState* ctx;
  uint32_t in_use;
  // Guards destruction: the start-up thread's converted fiber has 0 here and must not be freed.
  uint32_t created_here;
  // Set when the thread's code returns, or when it switches away with its TCB marked free. The
  // fiber is freed later from another fiber, since it cannot free the stack it is running on.
  uint32_t exited;
};

// Set at the first fiber switch and kept by psx_scheduler_reset_fibers, because the host thread
// stays converted.
platform::Fiber* s_main_fiber = nullptr;
HostThread s_host_threads[kFiberSlots];

HostThread* slot_of(uint32_t tcb) {
  for (HostThread& s : s_host_threads)
    if (s.in_use && s.tcb == tcb) return &s;
  return nullptr;
}

// The slot comes back zeroed and still unclaimed. The caller must set in_use before asking for
// another, or it would get the same one twice.
HostThread* free_slot() {
  for (HostThread& s : s_host_threads)
    if (!s.in_use) {
      s = HostThread{};
      return &s;
    }
  trap_crash("BIOS thread fiber table full");
}

// Switches by parking the caller's host frames on its own fiber: psx_fiber_switch below returns
// when some fiber switches back. A result of 0 continues after the SYSCALL, and 1 returns to the
// dispatcher.
int change_thread_fibers(CPUState* ctx, uint32_t cur, uint32_t target) {
  psx_hook_ds_note_thread_switch();  // an armed data-shard capture cannot survive a thread switch
  psx_hook_log_thread_event(kEvAccepted, ctx, cur, target, ctx->pc);
  if (!psx_sched_tcb_valid(ctx, cur) || !psx_sched_tcb_valid(ctx, target)) {
    psx_hook_log_thread_event(kEvInvalid, ctx, cur, target, ctx->pc);
    return resume_current(ctx);
  }
  if (target == cur) {
    psx_hook_log_thread_event(kEvSelf, ctx, cur, target, ctx->pc);
    ctx->pc = 0;
    g_pc0_reason = 1;
    return 0;
  }
  if (psx_hook_overlay_thread_switch_bail()) return 1;

  if (!s_main_fiber) {
    s_main_fiber = psx_fiber_convert_thread();
    if (!s_main_fiber) trap_crash("psx_fiber_convert_thread failed");
  }
  platform::Fiber* const here = psx_fiber_current();
  HostThread* cs = slot_of(cur);
  if (!cs) {
    cs = free_slot();
    cs->tcb = cur;
    cs->fiber = here;
    cs->ctx = ctx;
    cs->in_use = 1;
    cs->created_here = here != s_main_fiber;
  }
  // Kept in this host frame so that the code after the switch reloads the context only if this
  // call stored one, whatever the TCB status says by then.
  bool saved = false;
  const uint32_t cur_status = ctx->read32(phys(cur));
  if (cur_status == PSX_TCB_STATUS_IN_USE) {
    // The resume address is RA, so the thread continues as if the guest function that made the
    // SYSCALL had returned.
    psx_save_context_to_tcb(ctx, cur, ctx->gpr[PSX_REG_RA]);
    saved = true;
  } else if (cur_status == PSX_TCB_STATUS_FREE) {
    cs->exited = 1;
    psx_hook_log_thread_event(kEvClosed, ctx, cur, target, ctx->pc);
  }
  if (ctx->read32(phys(target)) != PSX_TCB_STATUS_IN_USE) {
    psx_hook_log_thread_event(kEvNotRunnable, ctx, cur, target, ctx->pc);
    return resume_current(ctx);
  }
  HostThread* ts = slot_of(target);
  if (!ts) {
    ts = free_slot();
    ts->in_use = 1;
    ts->tcb = target;
  }
  if (!ts->fiber || ts->exited) {
    // The fiber now running is excluded, because destroying it would pull the stack from under
    // this code.
    if (ts->fiber && ts->exited && ts->created_here && ts->fiber != here) psx_fiber_destroy(ts->fiber);
    ts->tcb = target;
    ts->ctx = ctx;
    ts->return_fiber = nullptr;
    ts->return_tcb = 0;
    ts->created_here = 1;
    ts->exited = 0;
    ts->fiber = psx_fiber_create(psx_fiber_stack_bytes(), psx_thread_fiber_entry, ts);
    if (!ts->fiber) trap_crash("psx_fiber_create failed for BIOS thread");
  }
  // The link must be in place before the switch, since psx_thread_fiber_entry follows it once the
  // guest code ends.
  ts->return_fiber = cs->fiber;
  ts->return_tcb = cur;
  psx_sched_set_current_tcb(ctx, target);
  psx_restore_context_from_tcb(ctx, target);
  psx_hook_log_thread_event(kEvSwitched, ctx, cur, target, ctx->pc);
  psx_fiber_switch(ts->fiber);

  // This fiber runs again.
  if (saved) {
    // Other threads have used the shared CPUState in the meantime, so both the current TCB and the
    // registers must be put back.
    psx_sched_set_current_tcb(ctx, cur);
    psx_restore_context_from_tcb(ctx, cur);
  }
  // A long jump may only land in frames on its own stack. One meant for another fiber waits in
  // this global until the owner runs again, and is cleared first so that it is taken once.
  if (g_pending_exception_longjmp && psx_fiber_current() == g_exception_owner_fiber) {
    const int v = g_pending_exception_longjmp;
    g_pending_exception_longjmp = 0;
    psx_exception_owner_longjmp(v);
  }
  psx_hook_log_thread_event(kEvResumed, ctx, cur, target, ctx->pc);
  ctx->pc = 0;
  g_pc0_reason = 2;
  return 0;
}

int change_thread(CPUState* ctx, uint32_t target) {
  const uint32_t cur = psx_sched_current_tcb(ctx);
  psx_hook_log_thread_event(in_exception ? kEvCallInside : kEvCallOutside, ctx, cur, target, ctx->pc);
  // No switch takes place inside an exception, with either back end; the current thread's TCB is
  // resumed instead.
  if (in_exception) return resume_current(ctx);
  if (!psx_hle_scheduler_enabled()) return change_thread_fibers(ctx, cur, target);

  psx_hook_log_thread_event(kEvAccepted, ctx, cur, target, ctx->pc);
  if (!psx_sched_tcb_valid(ctx, cur) || !psx_sched_tcb_valid(ctx, target)) {
    psx_hook_log_thread_event(kEvInvalid, ctx, cur, target, ctx->pc);
    return resume_current(ctx);
  }
  if (target == cur) {
    psx_hook_log_thread_event(kEvSelf, ctx, cur, target, ctx->pc);
    return 0;
  }
  if (ctx->read32(phys(target)) != PSX_TCB_STATUS_IN_USE) {
    psx_hook_log_thread_event(kEvNotRunnable, ctx, cur, target, ctx->pc);
    return resume_current(ctx);
  }
  if (psx_hook_overlay_thread_switch_bail()) return 1;
  if (ctx->read32(phys(cur)) == PSX_TCB_STATUS_IN_USE) psx_save_context_to_tcb(ctx, cur, ctx->gpr[PSX_REG_RA]);
  psx_sched_set_current_tcb(ctx, target);
  // The loop picks the thread from the kernel's current-TCB word, not from the tcb field here, so
  // the target must already have been made current.
  g_sched_escape = PsxSchedEscape{1, target, 0};
  // One value rather than a stack: a switch from A to B and then from B to C leaves B here, and A
  // is forgotten.
  g_sched_return_tcb = cur;
  record_escape(ctx, cur, target);
  psx_hook_log_thread_event(kEvSwitched, ctx, cur, target, ctx->pc);
  std::longjmp(g_scheduler_jmpbuf, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Back-end choice and settings.

int psx_hle_scheduler_parse(const char* value, int default_deterministic) {
  // Only the first character counts: "0" and "01" select fibers, while "1" and "no" select the
  // deterministic back end.
  if (!value || !*value) return default_deterministic ? 1 : 0;
  return value[0] == '0' ? 0 : 1;
}

void psx_hle_scheduler_set_default(int deterministic) { s_hle_default = deterministic ? 1 : 0; }

int psx_hle_scheduler_enabled() {
  // The environment is read once, but the default is looked up on each call, so
  // psx_hle_scheduler_set_default still takes effect later when the variable is unset.
  static const char* const env = [] {
    const char* v = std::getenv("PSX_HLE_SCHEDULER");
    return (v && *v) ? v : nullptr;
  }();
  return psx_hle_scheduler_parse(env, s_hle_default);
}

// Examples: "512" gives 524288 bytes, "100" is raised to 256 KiB, "2000000" is held at 1 GiB, and
// "64k" or "-5" leaves the 1024 KiB default.
uint64_t psx_fiber_stack_bytes_parse(const char* value) {
  uint64_t kb = 1024;
  if (value && *value) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(value, &end, 10);
    // Sizes beyond 1 GiB are refused as typing errors; a value that is not
    // a number keeps the default.
    if (*end == '\0' && value[0] != '-') kb = v > (1ull << 20) ? (1ull << 20) : v;
  }
  if (kb < 256) kb = 256;
  return kb * 1024;
}

uint64_t psx_fiber_stack_bytes() {
  static const uint64_t bytes = psx_fiber_stack_bytes_parse(std::getenv("PSX_FIBER_STACK_KB"));
  return bytes;
}

// ---------------------------------------------------------------------------
// TCBs.

uint32_t psx_sched_current_tcb(CPUState* ctx) {
  const uint32_t w = ctx->read32(kProcessBlockWord);
  return w ? ctx->read32(phys(w)) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb) {
  const uint32_t w = ctx->read32(kProcessBlockWord);
  if (w) ctx->write32(phys(w), tcb);
}

int psx_sched_tcb_valid(CPUState* ctx, uint32_t tcb) {
  const uint32_t base = ctx->read32(kTcbTableBase);
  const uint32_t size = ctx->read32(kTcbTableSize);
  if (!base || !size) return 0;
  // Unsigned subtraction lets one comparison reject both ends, as an address below the table wraps
  // to a huge offset. With base 0x80010000, 0x800100C0 gives 192 and passes if the table is longer
  // than that; 0x80010100 gives 256, leaves remainder 64 and fails.
  const uint32_t off = tcb - base;
  return off < size && off % PSX_TCB_SIZE == 0;
}

void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc) {
  psx_save_context_to_tcb(ctx, tcb, resume_pc);
}

void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc) {
  sentinel_check(tcb, resume_pc, "save_context_to_tcb");
  const uint32_t b = phys(tcb);
  for (uint32_t n = 1; n < 32; ++n)
    if (n != 26) ctx->write32(b + psx_tcb_reg_offset(n), ctx->gpr[n]);
  ctx->write32(b + PSX_TCB_OFF_PC, resume_pc);
  ctx->write32(b + PSX_TCB_OFF_HI, ctx->hi);
  ctx->write32(b + PSX_TCB_OFF_LO, ctx->lo);
  // Stored in pushed form because the loaders apply popped_sr. Storing a live 0x401 unchanged
  // would bring the thread back with 0x400, its interrupts disabled.
  ctx->write32(b + PSX_TCB_OFF_SR, pushed_sr(ctx->cop0[PSX_COP0_SR]));
  ctx->write32(b + PSX_TCB_OFF_CAUSE, ctx->cop0[PSX_COP0_CAUSE]);
  record_ctx(ctx, 0, tcb, resume_pc);
  psx_hook_log_thread_event(kEvSaved, ctx, tcb, 0, resume_pc);
}

// Leaves ctx->pc alone; the caller decides whether to dispatch the returned address or to continue
// in its own host frames.
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb) {
  const uint32_t b = phys(tcb);
  const uint32_t pc = ctx->read32(b + PSX_TCB_OFF_PC);
  sentinel_check(tcb, pc, "restore_context_from_tcb");
  for (uint32_t n = 1; n < 32; ++n)
    if (n != 26) ctx->gpr[n] = ctx->read32(b + psx_tcb_reg_offset(n));
  ctx->hi = ctx->read32(b + PSX_TCB_OFF_HI);
  ctx->lo = ctx->read32(b + PSX_TCB_OFF_LO);
  ctx->cop0[PSX_COP0_SR] = popped_sr(ctx->read32(b + PSX_TCB_OFF_SR));
  ctx->cop0[PSX_COP0_CAUSE] = ctx->read32(b + PSX_TCB_OFF_CAUSE);
  // The CAUSE just loaded carries the interrupt bit as it was at the save, so the refresh has to
  // follow the load.
  psx_irq_refresh_cause_ip2();
  ctx->gpr[26] = pc;
  record_ctx(ctx, 1, tcb, pc);
  psx_hook_log_thread_event(kEvRestored, ctx, tcb, 0, pc);
  return pc;
}

// ---------------------------------------------------------------------------
// The scheduler.

int psx_scheduler_run(CPUState* ctx) {
  g_in_scheduler_run = 1;
  // Done on entry only. After a long jump the record holds the reason for the jump and must
  // survive until the loop reads it.
  g_sched_escape = PsxSchedEscape{0, 0, 0};
arm:
  if (setjmp(g_scheduler_jmpbuf) != 0) {
    // Arrived by a long jump: the host frames of the abandoned call chain
    // are gone, and so is the cycle batch they had not flushed.
    psx_hook_overlay_scheduler_escape_fixup();
    // These counters are reset by hand because the frames that would have unwound them were
    // discarded by the jump.
    g_psx_call_bail = 0;
    g_psx_dispatch_depth = 0;
    psx_in_device_service = 0;
    g_call_unit_depth = 0;
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
  }
  for (;;) {
    const uint32_t code = g_sched_escape.code;
    if (code == 3 || code == 4) {
      g_in_scheduler_run = 0;
      return int(code);
    }
    if (code == 5) {
      g_in_scheduler_run = 0;
      trap_crash("scheduler: structured FATAL escape");
    }
    // Registers are taken as they stand in ctx, with no TCB load. A code 2 with pc 0 falls through
    // to the current thread instead.
    if (code == 2 && g_sched_escape.pc) {
      ctx->pc = g_sched_escape.pc;
      psx_irq_arm_compiled_resume_pc(ctx->pc);
    } else {
      const uint32_t t = psx_sched_current_tcb(ctx);
      // Without a valid current TCB, as can be the case at start-up, dispatch begins at the pc
      // already in ctx.
      if (psx_sched_tcb_valid(ctx, t)) {
        const uint32_t pc = ctx->read32(phys(t) + PSX_TCB_OFF_PC);
        if (!psx_is_dispatchable(pc))
          fatalf("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", t, pc);
        ctx->pc = psx_restore_context_from_tcb(ctx, t);
      }
    }
    // Consumes the reason before guest code runs, so an old code cannot be acted on twice.
    g_sched_escape.code = 0;

    psx_dispatch(ctx, ctx->pc);

    const uint32_t ret = g_sched_return_tcb;
    // The dispatch returned normally, so this thread's top-level code has ended and the thread
    // that switched to it gets the CPU. A stored 0 normally fails the validity test and means
    // there is nobody to return to.
    if (psx_sched_tcb_valid(ctx, ret) && ret != psx_sched_current_tcb(ctx)) {
      g_sched_return_tcb = 0;
      psx_sched_set_current_tcb(ctx, ret);
      g_sched_escape = PsxSchedEscape{1, ret, 0};
      // Equal from and to values mark a hand-back in the ring; a real switch has two different
      // TCBs.
      record_escape(ctx, ret, ret);
      goto arm;
    }
    uint32_t pc = 0;
    if (psx_hook_netplay_recover_null_pc(ctx, &pc) && pc) {
      g_sched_escape = PsxSchedEscape{2, 0, pc};
      continue;
    }
    g_sched_escape.code = 3;
    g_in_scheduler_run = 0;
    return 3;
  }
}

void psx_scheduler_resume_at(uint32_t pc) {
  if (!psx_is_dispatchable(pc)) fatalf("savestate restore: non-dispatchable resume PC 0x%08X", pc);
  // The guest state must already be in ctx, since only the pc travels in the record.
  g_sched_escape = PsxSchedEscape{2, 0, pc};
  g_sched_top_level_resume = 1;
  psx_irq_arm_compiled_resume_pc(pc);
  std::longjmp(g_scheduler_jmpbuf, 1);
}

int psx_scheduler_top_level_resume_active() { return g_sched_top_level_resume; }
void psx_scheduler_top_level_resume_clear() { g_sched_top_level_resume = 0; }

// ---------------------------------------------------------------------------
// SYSCALL.

int psx_syscall(CPUState* ctx, uint32_t) {
  if (psx_hook_parity_armed()) psx_hook_parity_record(3, ctx->pc, ctx->gpr[31], ctx->gpr[29], ctx->gpr[4], parity_rw_cb, ctx);
  uint32_t& sr = ctx->cop0[PSX_COP0_SR];
  switch (ctx->gpr[4]) {
    case 1:  // EnterCriticalSection
      // v0 receives the old interrupt-enable bit, so the guest can tell whether interrupts were on
      // before the call.
      ctx->gpr[2] = sr & 1u;
      sr &= ~1u;
      ctx->pc = 0;
      g_pc0_reason = 3;
      return 0;
    case 2:  // ExitCriticalSection
      // Sets bit 0, the interrupt enable, and bit 10, the mask bit for the hardware interrupt
      // line.
      sr |= 0x401u;
      ctx->gpr[2] = 0;
      ctx->pc = 0;
      g_pc0_reason = 3;
      return 0;
    case 3:  // ChangeThread
      return change_thread(ctx, ctx->gpr[5]);
    default:
      break;
  }
  // Other call numbers go to the guest's own exception handler. A zero first word at the vector is
  // taken to mean that none is installed.
  if (ctx->read32(0x80000080u) == 0) fatalf("SYSCALL %u with no handler @ PC=0x%08X", ctx->gpr[4], ctx->pc);
  ctx->cop0[PSX_COP0_EPC] = ctx->pc;
  // Replaces the exception code in bits 2-6 with 8, the code for SYSCALL: 8 << 2 = 0x20.
  ctx->cop0[PSX_COP0_CAUSE] = (ctx->cop0[PSX_COP0_CAUSE] & ~0x7Cu) | 0x20u;
  sr = pushed_sr(sr);
  psx_dispatch(ctx, (sr & kSrBev) ? 0xBFC00180u : 0x80000080u);
  return 1;
}

int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != PSX_EXCEPTION_SENTINEL; }

void psx_request_return_to_lobby() {
  g_return_to_lobby_req = 1;
  // The jump needs a live psx_scheduler_run frame. Outside one, only the request flag is left for
  // a caller to poll.
  if (g_in_scheduler_run) {
    g_sched_escape.code = 4;
    std::longjmp(g_scheduler_jmpbuf, 1);
  }
}
int psx_return_to_lobby_requested() { return g_return_to_lobby_req; }
void psx_clear_return_to_lobby() { g_return_to_lobby_req = 0; }

void trap_crash(const char* msg) {
  const char* m = msg ? msg : "(fatal)";
  // Created new: a pipe or a link at the name is left alone.
  if (std::FILE* f = platform::create_temp_stdio("psx_crash.txt")) {
    std::fprintf(f, "%s\n", m);
    std::fclose(f);
  }
  psx_hook_fatal_halt(m);
}

uint32_t traps_parity_rw(CPUState* ctx, uint32_t addr) { return ctx->read32(addr); }

// ---------------------------------------------------------------------------
// Guest-thread fibers.

void psx_thread_fiber_entry(void* param) {
  // Runs once per fiber: loads the thread's context, dispatches its code until that returns, then
  // passes the CPU to the fiber that last switched here. A resume pc of 0 skips the dispatch and
  // counts as finished at once.
  HostThread* s = static_cast<HostThread*>(param);
  CPUState* ctx = s->ctx;
  psx_hook_log_thread_event(kEvFiberStart, ctx, s->tcb, 0, ctx->pc);
  psx_sched_set_current_tcb(ctx, s->tcb);
  const uint32_t pc = ctx->read32(phys(s->tcb) + PSX_TCB_OFF_PC);
  sentinel_check(s->tcb, pc, "thread_fiber_entry dispatch");
  psx_restore_context_from_tcb(ctx, s->tcb);
  g_pc0_reason = 0;
  ctx->pc = 0;
  if (pc) psx_dispatch(ctx, pc);
  psx_hook_log_thread_event(in_exception ? kEvFiberDoneInside : kEvFiberDone, ctx, s->tcb, 0, ctx->pc);
  psx_hook_log_thread_event(kEvFiberEnd, ctx, s->tcb, 0, ctx->pc);
  // Must be set before switching away, so that the next switch to this TCB builds a new fiber
  // instead of re-entering this finished one.
  s->exited = 1;
  if (s->return_fiber) {
    if (psx_sched_tcb_valid(ctx, s->return_tcb)) {
      psx_sched_set_current_tcb(ctx, s->return_tcb);
      psx_restore_context_from_tcb(ctx, s->return_tcb);
    }
    psx_hook_log_thread_event(kEvFiberReturn, ctx, s->tcb, s->return_tcb, ctx->pc);
    psx_fiber_switch(s->return_fiber);
  }
  trap_crash("BIOS thread fiber returned with no scheduler target");
}

platform::Fiber* psx_fiber_convert_thread() { return platform::fiber_convert_thread(); }
platform::Fiber* psx_fiber_current() { return platform::fiber_current(); }
platform::Fiber* psx_fiber_create(uint64_t stack_bytes, void (*entry)(void*), void* param) {
  return platform::fiber_create(size_t(stack_bytes), entry, param);
}
void psx_fiber_switch(platform::Fiber* to) { platform::fiber_switch(to); }
void psx_fiber_destroy(platform::Fiber* f) {
  if (f) platform::fiber_destroy(f);
}
void psx_fiber_current_stack(void** lo, void** hi) { platform::fiber_stack_bounds(platform::fiber_current(), lo, hi); }

void psx_scheduler_reset_fibers() {
  platform::Fiber* const here = platform::fiber_current();
  for (HostThread& s : s_host_threads) {
    // The running fiber is spared because this code may be on its stack; its slot is cleared all
    // the same.
    if (s.in_use && s.created_here && s.fiber && s.fiber != here) platform::fiber_destroy(s.fiber);
    s = HostThread{};
  }
  // Stops the deterministic loop from handing the CPU to a thread remembered from before the
  // reset.
  g_sched_return_tcb = 0;
}
