// The interrupt controller, the vblank and SPU sample events and the
// interrupt poll point.
#include "core/interrupts.h"

#include <csetjmp>
#include <cstdlib>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/event_ring.h"
#include "core/fnv1a.h"
#include "core/idle_skip.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_scheduler.h"
#include "core/psx_hooks.h"
#include "core/psx_state_stream.h"
#include "devices/sio.h"
#include "gpu/gpu.h"

// Holds the interrupt status and mask, turns elapsed cycles into vblank raises, and decides at
// each poll point whether a pending line enters the guest's exception handler. Devices set status
// bits through psx_irq_raise, which mirrors the pending state into the bound CAUSE word;
// interrupts_advance_cycles drives the vblank count. psx_check_interrupts sorts a call into a
// quick exit, the pending path or the full path, and the last two normally end in gate, which
// applies the nesting, cooldown and SR rules before delivering. Snapshots carry status, mask and
// vblank count, while interrupts_resync_after_restore resets the transient state around them.
uint32_t i_stat = 0;
uint32_t i_mask = 0;
int32_t g_irq_fast_maintenance = 0;
uint64_t g_irq_path_quiet = 0;
int g_irq_defer_switch_pending = 0;
uint32_t vblank_cycles = PSX_VBLANK_CYCLES_NTSC;

uint64_t g_vblank_raise_count = 0;
void (*g_psx_irq_raise_tap)(int irq) = nullptr;
uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
uint64_t exception_reentry_blocks = 0;
uint64_t g_nestgate_depth = 0;
uint64_t g_nestgate_rfepend = 0;
uint64_t g_nestgate_escreason = 0;
uint64_t g_nestgate_iec = 0;

namespace {

constexpr uint32_t kLineMask = kInterruptLineMask;
// CAUSE and SR use the same bit position for this line: IP2 in CAUSE is enabled by IM2 in SR.
constexpr uint32_t kCauseIp2 = 1u << 10;
constexpr uint32_t kSrIec = 1u << 0;
constexpr uint32_t kSrIm2 = 1u << 10;
// Bits 8 and 9, the two software interrupt bits. They line up in SR and CAUSE, so ANDing the
// registers leaves the ones both requested and enabled.
constexpr uint32_t kSoftwareLines = 0x300u;
constexpr uint32_t kSpuCtrlIrqEnable = 1u << 6;
// The largest 32-bit value, so it loses to a real distance in min_u32.
constexpr uint32_t kNoCycle = 0xFFFFFFFFu;
// Marks the check latch as empty; a pc and cycle comparison cannot match it in practice.
constexpr uint64_t kNoLatchCycle = ~0ull;
// The vblank is held for a stalled card transaction at most this many frames.
constexpr uint64_t kCardHoldFrames = 10;

// Event ring kinds and details recorded here.
enum : int {
  kEvDeliver = 1,
  kEvGate = 2,
  kEvIstatRaise = 3,
  kEvIstatChange = 4,
  kEvScheduled = 9,
  kEvFired = 10,
  kEvDetailVblank = 16,
};

// Thread events reported for the deferred switch.
enum : int { kThreadDeferredSwitchDone = 32, kThreadDeferredSwitchDropped = 33 };

uint32_t* s_cause_ptr = nullptr;

// May exceed one period while raising is held back; the excess is kept, not discarded.
uint32_t cycles_since_vblank = 0;
uint32_t dispatch_count = 0;
int32_t last_sio_seq_seen = 0;
uint64_t last_sio_progress_cycle = 0;

void (*s_midframe_audio_pump)() = nullptr;
int s_spu_events_switch = -1;  // -1 unread, 0 off, 1 on
PsxSpuSampleEventStats s_spu_stats = {};

uint64_t total_checks = 0;
uint64_t s_irq_path_fast_sr = 0;
// The entries and nothing-pending exits past psx_poll_nothing_due.
uint64_t s_irq_path_entry = 0;
uint64_t s_irq_path_fast_none = 0;
uint64_t s_irq_path_eval = 0;
// The status at the previous gate evaluation, used only to record a change once in the event ring.
uint32_t s_last_istat = 0;
uint16_t s_gate_verdict = PSX_IRQ_VERDICT_NONE;

// Where execution continues if a poll in compiled code delivers. psx_check_interrupts_at sets it
// for the length of one check.
uint32_t s_compiled_interrupt_resume_pc = 0;
// Together with the cycle below this identifies the latest evaluated check, so a second one at the
// same place and time can be skipped.
uint32_t s_last_interrupt_check_pc = 0;
uint64_t s_last_interrupt_check_cycle = kNoLatchCycle;

uint32_t s_defer_switch_from = 0;
uint32_t s_defer_switch_target = 0;

// Outcomes of the delivery predicate.
uint64_t s_need_deferred = 0;
uint64_t s_need_yes = 0;
uint64_t s_need_none = 0;
uint64_t s_need_sr = 0;
uint64_t s_need_cooldown = 0;
uint64_t s_need_nested = 0;

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Compares for inequality, so a wrapping sequence number still counts as progress. The cycle
// stored is when the change was noticed, not when it happened.
void sio_progress_watch() {
  const int32_t seq = g_psx_devices.sio_get_seq();
  if (seq != last_sio_seq_seen) {
    last_sio_seq_seen = seq;
    last_sio_progress_cycle = psx_get_cycle_count();
  }
}

// True while a memory-card transaction is mid-protocol and the serial port
// progressed within the last ten frames.
bool vblank_held() {
  if (!g_psx_devices.sio_card_protocol_active()) return false;
  const uint64_t now = psx_get_cycle_count();
  // A cycle count lower than the recorded one gives 0 instead of a wrapped, huge distance.
  const uint64_t since = now >= last_sio_progress_cycle ? now - last_sio_progress_cycle : 0;
  // Multiplied in 64 bits. With a 564,480-cycle period the hold ends after 5,644,800 cycles
  // without serial progress.
  return since < kCardHoldFrames * uint64_t(vblank_cycles);
}

// Raises one vblank per elapsed period, back to back.
void vblank_service_due() {
  // The zero test also prevents an endless loop, as subtracting a zero period would make no
  // headway.
  while (vblank_cycles != 0 && cycles_since_vblank >= vblank_cycles) {
    // Returns with the count untouched, so held periods are raised later rather than lost.
    if (vblank_held()) return;
    // Subtracts one period instead of clearing, so the remainder carries over and the rate does
    // not drift. A count of 1,200,000 with a period of 564,480 raises twice and leaves 71,040.
    cycles_since_vblank -= vblank_cycles;
    dispatch_count = 0;
    const uint64_t now = psx_get_cycle_count();
    event_ring_record_aux(kEvFired, kEvDetailVblank, uint32_t(now));
    event_ring_record_aux(kEvScheduled, kEvDetailVblank, uint32_t(now + vblank_cycles));
    i_stat |= 1u;
    // The status bit was set directly, so CAUSE has to be brought into line before the tap and the
    // video tick run.
    psx_irq_refresh_cause_ip2();
    if (g_psx_irq_raise_tap) g_psx_irq_raise_tap(0);
    psx_hook_device_trace_note(0, 0);
    ++g_vblank_raise_count;
    event_ring_record(kEvIstatRaise, 0);
    gpu_vblank_tick();
    if (s_midframe_audio_pump) s_midframe_audio_pump();
  }
}

// The service's test, inline: most calls find no period elapsed.
inline void vblank_service() {
  if (vblank_cycles != 0 && cycles_since_vblank >= vblank_cycles) vblank_service_due();
}

// A resume pc set by the dirty-RAM interpreter takes precedence over the compiled one; zero means
// not set.
uint32_t check_resume_pc() { return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc; }

void latch_check() {
  s_last_interrupt_check_pc = check_resume_pc();
  s_last_interrupt_check_cycle = psx_get_cycle_count();
}

void run_polls(CPUState* ctx, uint32_t pc) {
  psx_hook_savestate_poll(ctx, pc);
  psx_hook_netplay_poll_snap(ctx, pc);
  psx_hook_selfcheck_poll(ctx, pc);
  psx_hook_rewind_poll(ctx, pc);
}

// Every fast exit counts; every 16,384th runs the periodic polls.
void maintenance_tick(CPUState* ctx) {
  // Added as unsigned, because a signed counter overflowing would be undefined.
  g_irq_fast_maintenance = int32_t(uint32_t(g_irq_fast_maintenance) + 1u);
  if ((uint32_t(g_irq_fast_maintenance) & 0x3FFFu) == 0) {
    run_polls(ctx, s_compiled_interrupt_resume_pc);
    psx_hook_debug_poll();
  }
}

// The floor at zero matters because the quick exits of psx_check_interrupts come here without
// passing the increment in pending_path or full_path.
void leave_poll() {
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

void set_verdict(uint16_t v) {
  // Recorded only on a change, and only for the blocked verdicts from IN_EXCEPTION upwards, so a
  // line that stays blocked over many polls adds one event rather than one per poll.
  if (v != s_gate_verdict && v >= PSX_IRQ_VERDICT_IN_EXCEPTION) event_ring_record(kEvGate, v & 0xFF);
  s_gate_verdict = v;
}

void clear_deferred_switch() {
  g_irq_defer_switch_pending = 0;
  s_defer_switch_from = 0;
  s_defer_switch_target = 0;
}

// Completes or drops a pending deferred switch. Returns false when the poll
// point must return at once; a completed switch does not return (it
// long-jumps to the scheduler).
bool run_deferred_switch(CPUState* ctx) {
  if (!g_irq_defer_switch_pending || !psx_hle_scheduler_enabled()) return true;
  const uint32_t from = s_defer_switch_from;
  const uint32_t target = s_defer_switch_target;
  // The request holds only while the thread that made it is still current; otherwise it is dropped
  // below.
  if (from && target && psx_sched_current_tcb(ctx) == from) {
    const uint32_t pc = s_last_interrupt_check_pc;
    // The poll pc becomes the thread's resume address, so it must be nonzero, aligned and
    // dispatchable. If not, the request stays pending for a later poll and this one goes on to the
    // gate.
    if (pc == 0 || (pc & 3u) || !psx_is_dispatchable(pc) || g_cosim_dirty_pump_site) return true;
    // The request also stays pending here, but the caller must return without reaching the gate.
    if (psx_hook_overlay_thread_switch_bail()) return false;
    // Cleared before the jump, since nothing after longjmp runs and a leftover flag would repeat
    // the switch.
    clear_deferred_switch();
    // The old thread's registers are saved before the target becomes current.
    psx_sched_save_context(ctx, from, pc);
    psx_sched_set_current_tcb(ctx, target);
    psx_hook_log_thread_event(kThreadDeferredSwitchDone, ctx, from, target, pc);
    // The jump bypasses the restore in psx_check_interrupts_at, so the latch is reset by hand.
    s_compiled_interrupt_resume_pc = 0;
    g_dirty_interp_active = 0;
    g_sched_escape = PsxSchedEscape{1, target, 0};
    std::longjmp(g_scheduler_jmpbuf, 1);
  }
  psx_hook_log_thread_event(kThreadDeferredSwitchDropped, ctx, from, target, s_last_interrupt_check_pc);
  clear_deferred_switch();
  return true;
}

// Whether a delivery inside a handler is blocked; counts the reason.
bool nested_delivery_blocked(uint32_t sr) {
  // The reasons are tested in order and one is counted per blocked attempt. A nest depth of 1 does
  // not block by itself: a handler that has re-enabled interrupts can be interrupted.
  if (exception_nest_depth > 1)
    ++g_nestgate_depth;
  else if (g_rfe_escape_pending)
    ++g_nestgate_rfepend;
  else if (g_exc_escape_reason)
    ++g_nestgate_escreason;
  else if (!(sr & kSrIec))
    ++g_nestgate_iec;
  else
    return false;
  ++exception_reentry_blocks;
  return true;
}

// The gate; delivers when it may. Returns true when it delivered (the
// delivery has then lowered the lockstep suppression itself).
bool gate(CPUState* ctx) {
  if (i_stat != s_last_istat) {
    s_last_istat = i_stat;
    event_ring_record(kEvIstatChange, 0);
  }
  ++s_irq_path_eval;
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];
  const uint32_t cause = ctx->cop0[PSX_COP0_CAUSE];
  // Hardware lines are filtered by i_mask here and by IM2 further down; software lines have
  // already met their SR mask bits.
  const uint32_t hw = i_stat & i_mask;
  const uint32_t sw = sr & cause & kSoftwareLines;
  if (!hw && !sw) {
    set_verdict(PSX_IRQ_VERDICT_NONE);
    return false;
  }
  if (in_exception && nested_delivery_blocked(sr)) {
    set_verdict(PSX_IRQ_VERDICT_IN_EXCEPTION);
    return false;
  }
  if (post_exception_cooldown_until) {
    if (psx_get_cycle_count() < post_exception_cooldown_until) {
      set_verdict(PSX_IRQ_VERDICT_COOLDOWN);
      return false;
    }
    // The cooldown is one-shot: the first evaluation at or past its end removes it.
    post_exception_cooldown_until = 0;
  }
  if (!(sr & kSrIec)) {
    set_verdict(PSX_IRQ_VERDICT_DISABLED);
    return false;
  }
  // IM2 covers the hardware lines only, so an enabled software interrupt passes even with IM2
  // clear.
  if (!((hw && (sr & kSrIm2)) || sw)) {
    set_verdict(PSX_IRQ_VERDICT_MASKED);
    return false;
  }
  // Set directly instead of through set_verdict, because the delivery records an event of its own.
  s_gate_verdict = PSX_IRQ_VERDICT_DELIVERED;
  event_ring_record_aux(kEvDeliver, 0, check_resume_pc());
  ++g_irq_deliver_count;
  // Lines are counted as pending at delivery, not as serviced: a hw value of 0x5 adds to both
  // counters.
  if (hw & 0x1u) ++g_vblank_deliver_count;
  if (hw & 0x4u) ++g_cdrom_deliver_count;
  psx_exception_deliver_interrupt(ctx);
  return true;
}

// The evaluated check with a line pending and enabled (outside a handler, no
// deferred switch): the gate only.
void pending_path(CPUState* ctx) {
  latch_check();
  ++g_ls_suppress_record;
  ++total_checks;
  if ((total_checks & 0x3FFFu) == 0) {
    run_polls(ctx, s_last_interrupt_check_pc);
    psx_hook_debug_poll();
  }
  // A delivery lowers the suppression count itself, so lowering it again here would unbalance it.
  if (!gate(ctx)) leave_poll();
}

// The full evaluation: vblank, serial watch, polls, deferred switch, gate.
void full_path(CPUState* ctx) {
  // Latched first, because the idle note, the polls and the deferred switch all use the latched
  // pc.
  latch_check();
  ++g_ls_suppress_record;
  ++total_checks;
  if ((total_checks & 0x3FFFu) == 0) psx_hook_debug_poll();
  if ((total_checks & 0xFFu) == 0) sio_orl_card_unstick_pump();
  sio_progress_watch();
  // No vblank is raised inside a handler. The cycles keep accumulating and the periods are raised
  // once it has ended.
  if (!in_exception) vblank_service();
  // Comes after the vblank service, so that a vblank raised just now counts as pending and no idle
  // note is made.
  if ((i_stat & i_mask) == 0) psx_idle_note_check(ctx, s_last_interrupt_check_pc);
  if (!in_exception) {
    run_polls(ctx, s_last_interrupt_check_pc);
    if (!run_deferred_switch(ctx)) {
      leave_poll();
      return;
    }
    ++dispatch_count;
  }
  if (!gate(ctx)) leave_poll();
}

void idle_skip_lazy_init() {
  if (g_idle_skip_enabled < 0) psx_idle_skip_is_enabled();
}

void reset_escape_state() {
  g_exception_real_epc = 0;
  g_exc_escape_reason = 0;
  g_rfe_escape_pending = 0;
  g_pending_exception_longjmp = 0;
}

void reset_latches() {
  s_compiled_interrupt_resume_pc = 0;
  s_last_interrupt_check_pc = 0;
  // With pc 0 latched, a cycle of 0 here would make a first check at pc 0, cycle 0 look already
  // done.
  s_last_interrupt_check_cycle = kNoLatchCycle;
  g_dirty_safe_resume_pc = 0;
}

// Starts the hold window at the current cycle, so old serial activity is not measured against a
// new timeline.
void seed_sio_watch() {
  last_sio_seq_seen = g_psx_devices.sio_get_seq();
  last_sio_progress_cycle = psx_get_cycle_count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Controller

void psx_irq_refresh_cause_ip2() {
  if (!s_cause_ptr) return;
  if (i_stat & i_mask & kLineMask)
    *s_cause_ptr |= kCauseIp2;
  else
    *s_cause_ptr &= ~kCauseIp2;
}

void psx_irq_raise(int irq, int source) {
  // The mask keeps the shift within 32 bits for any irq number.
  i_stat |= 1u << (uint32_t(irq) & 31u);
  psx_irq_refresh_cause_ip2();
  if (g_psx_irq_raise_tap) g_psx_irq_raise_tap(irq);
  psx_hook_device_trace_note(irq, source);
}

// The pointer is borrowed and must outlive its use here; null detaches it. Refreshing at once
// keeps a newly bound word from holding a stale IP2.
void psx_irq_set_cause_ptr(uint32_t* cause) {
  s_cause_ptr = cause;
  if (cause) psx_irq_refresh_cause_ip2();
}

void interrupts_init() {
  i_stat = 0;
  i_mask = 0;
  cycles_since_vblank = 0;
  dispatch_count = 0;
  in_exception = 0;
  exception_nest_depth = 0;
  g_psx_dispatch_depth = 0;
  post_exception_cooldown_until = 0;
  total_checks = 0;
  g_irq_fast_maintenance = 0;
  exception_entries_total = 0;
  exception_reentry_blocks = 0;
  g_vblank_raise_count = 0;
  clear_deferred_switch();
  reset_escape_state();
  reset_latches();
  seed_sio_watch();
}

// Unlike interrupts_init this leaves i_stat, i_mask and the vblank count alone, since those come
// from the snapshot. Escapes, latches and a pending thread switch belong to the run being left and
// are dropped.
void interrupts_resync_after_restore() {
  in_exception = 0;
  exception_nest_depth = 0;
  post_exception_cooldown_until = 0;
  dispatch_count = 0;
  total_checks = 0;
  g_irq_fast_maintenance = 0;
  clear_deferred_switch();
  reset_escape_state();
  reset_latches();
  g_ls_suppress_record = 0;
  seed_sio_watch();
  gpu_vblank_clear_deferred_present();
}

void interrupts_advance_cycles(uint32_t n) {
  // Counted even inside a handler, where raising is put off, so no emulated time is lost.
  cycles_since_vblank += n;
  sio_progress_watch();
  if (!in_exception) vblank_service();
}

void interrupts_service_scheduled_events() {
  sio_progress_watch();
  if (!in_exception) vblank_service();
}

uint32_t interrupts_cycles_to_vblank() {
  // An overdue vblank gives 0 instead of wrapping. With a 564,480-cycle period, a count of 564,000
  // gives 480.
  return cycles_since_vblank >= vblank_cycles ? 0 : vblank_cycles - cycles_since_vblank;
}

uint32_t interrupts_get_cycles_since_vblank() { return cycles_since_vblank; }

// Sets the count only; a value past the period is raised by the next service.
void interrupts_set_cycles_since_vblank(uint32_t cycles) { cycles_since_vblank = cycles; }

// ---------------------------------------------------------------------------
// SPU sample events

void psx_set_midframe_audio_pump(void (*pump)()) { s_midframe_audio_pump = pump; }

int psx_spu_sample_events_parse(const char* value) {
  // Exactly "0" turns the events off. Null, an empty string, "00" and other text leave them on.
  if (value && value[0] == '0' && value[1] == '\0') return 0;
  return 1;
}

int psx_spu_sample_events_enabled() {
  // The environment is read once; later changes to the variable have no effect.
  if (s_spu_events_switch < 0) s_spu_events_switch = psx_spu_sample_events_parse(std::getenv("PSX_SPU_SAMPLE_EVENTS"));
  return s_spu_events_switch;
}

// Returns kNoCycle while the switch is off, no pump is set or the SPU interrupt enable bit is
// clear, and counts which of these came first.
uint32_t psx_spu_sample_event_cycles_to_next() {
  ++s_spu_stats.queries;
  if (!psx_spu_sample_events_enabled()) {
    ++s_spu_stats.rejected_off;
    return kNoCycle;
  }
  if (!s_midframe_audio_pump) {
    ++s_spu_stats.rejected_no_pump;
    return kNoCycle;
  }
  if (!(g_psx_devices.spu_ctrl_read() & kSpuCtrlIrqEnable)) {
    ++s_spu_stats.rejected_ctrl;
    return kNoCycle;
  }
  ++s_spu_stats.queries_enabled;
  const uint32_t phase = uint32_t(psx_get_cycle_count() % PSX_SPU_SAMPLE_CYCLES);
  // On a boundary the answer is a whole sample period, not 0, so a caller that has just serviced
  // this boundary still moves forward.
  const uint32_t d = phase ? PSX_SPU_SAMPLE_CYCLES - phase : PSX_SPU_SAMPLE_CYCLES;
  s_spu_stats.last_query_phase = phase;
  s_spu_stats.last_query_distance = d;
  return d;
}

void psx_spu_sample_event_service() {
  ++s_spu_stats.service_checks;
  if (!psx_spu_sample_events_enabled() || !s_midframe_audio_pump) return;
  const uint32_t raw_phase = uint32_t(psx_cycle_count % PSX_SPU_SAMPLE_CYCLES);
  const bool on = (g_psx_devices.spu_ctrl_read() & kSpuCtrlIrqEnable) != 0;
  // The pump goes by psx_get_cycle_count, while the raw counter feeds only the statistics; a raw
  // boundary that the full count does not share is tallied as a deferred mismatch.
  const bool full_boundary = psx_get_cycle_count() % PSX_SPU_SAMPLE_CYCLES == 0;
  if (on) {
    ++s_spu_stats.services_enabled;
    s_spu_stats.last_service_phase = raw_phase;
  }
  if (raw_phase == 0) {
    ++s_spu_stats.raw_boundaries;
    if (!full_boundary) ++s_spu_stats.deferred_mismatches;
  }
  // Nothing is made up for a missed boundary, so the service has to be called on the exact cycle
  // that the distance query announced.
  if (on && full_boundary) {
    ++s_spu_stats.pumps;
    s_midframe_audio_pump();
  }
}

PsxSpuSampleEventStats psx_spu_sample_event_stats() { return s_spu_stats; }

uint32_t cycles_to_next_event() {
  const PsxDeviceServices& d = g_psx_devices;
  const uint32_t m = i_mask;
  // A masked vblank cannot interrupt, so it sets no deadline. The device queries receive the mask
  // to judge their own lines, and kNoCycle comes out when none has a deadline.
  uint32_t r = (m & 1u) ? interrupts_cycles_to_vblank() : kNoCycle;
  r = min_u32(r, d.timers_cycles_to_irq(m));
  r = min_u32(r, d.cdrom_cycles_to_irq(m));
  r = min_u32(r, d.dma_cycles_to_irq(m));
  r = min_u32(r, d.sio_cycles_to_irq(m));
  return r;
}

// ---------------------------------------------------------------------------
// The poll point

void psx_check_interrupts(CPUState* ctx) {
  // Batched cycles are flushed first, so that the tests below see the current time and the lines
  // it has raised.
  psx_cyc_batch_flush();
  if (psx_poll_nothing_due(ctx)) return;
  ++s_irq_path_entry;
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];

  if (in_exception) {
    idle_skip_lazy_init();
    // With IEC clear inside a handler nothing can be delivered, so neither a check nor a
    // maintenance tick is counted.
    if (!(sr & kSrIec)) {
      leave_poll();
      return;
    }
    full_path(ctx);
    return;
  }

  // Fast exit: a line is pending but SR does not let it through.
  if (!g_irq_defer_switch_pending && (i_stat & i_mask) && (sr & (kSrIec | kSrIm2)) != (kSrIec | kSrIm2)) {
    // A pending thread switch keeps a call from exiting here, as it must reach full_path to be
    // completed.
    ++s_irq_path_fast_sr;
    maintenance_tick(ctx);
    leave_poll();
    return;
  }

  const uint32_t hw = i_stat & i_mask;
  idle_skip_lazy_init();

  if (psx_poll_nothing_pending(ctx)) {
    // Nothing pending, but the exit needs more than the count: idle-loop
    // skipping is on or still undecided, or the periodic polls are due.
    if (g_idle_skip_enabled > 0) {
      latch_check();
      psx_idle_note_check(ctx, s_last_interrupt_check_pc);
      // Tested again because a line may have become pending during the idle check; it is then
      // handled in this same poll.
      if (i_stat & i_mask) {
        pending_path(ctx);
        return;
      }
    }
    ++s_irq_path_fast_none;
    maintenance_tick(ctx);
    leave_poll();
    return;
  }

  // A waiting thread switch needs the full path even with a line pending, because pending_path
  // does not look at it.
  if (hw && !g_irq_defer_switch_pending)
    pending_path(ctx);
  else
    full_path(ctx);
}

// Saves and restores the latch, so a check nested inside another leaves the outer resume pc
// intact. A long jump out of the check skips the restore.
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc) {
  const uint32_t saved = s_compiled_interrupt_resume_pc;
  s_compiled_interrupt_resume_pc = resume_pc;
  psx_check_interrupts(ctx);
  s_compiled_interrupt_resume_pc = saved;
}

// A block entry straight after a poll for the same pc and cycle would only repeat it, so it is
// skipped.
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc) {
  if (psx_interrupts_checked_at_current_cycle(pc)) return;
  psx_check_interrupts_at(ctx, pc);
}

int psx_interrupts_checked_at_current_cycle(uint32_t pc) {
  // Compares physical addresses: 0x80010000 and 0xA0010000 differ only in segment bits, which the
  // mask removes.
  return psx_get_cycle_count() == s_last_interrupt_check_cycle && ((pc ^ s_last_interrupt_check_pc) & 0x1FFFFFFFu) == 0;
}

// Tells callers whether a poll is worth making, without delivering. It repeats the gate's
// hardware-line tests but ignores software lines, and it leaves an expired cooldown for the gate
// to clear.
int psx_interrupt_delivery_needed(CPUState* ctx) {
  // A waiting switch calls for a poll whatever the lines and SR say.
  if (g_irq_defer_switch_pending) {
    ++s_need_deferred;
    return 1;
  }
  if (!(i_stat & i_mask)) {
    ++s_need_none;
    return 0;
  }
  const uint32_t sr = ctx->cop0[PSX_COP0_SR];
  if (!(sr & kSrIec) || !(sr & kSrIm2)) {
    ++s_need_sr;
    return 0;
  }
  if (post_exception_cooldown_until && psx_get_cycle_count() < post_exception_cooldown_until) {
    ++s_need_cooldown;
    return 0;
  }
  if (in_exception && (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason)) {
    ++s_need_nested;
    return 0;
  }
  ++s_need_yes;
  return 1;
}

int psx_get_in_exception() { return in_exception; }

uint16_t psx_irq_gate_verdict() { return s_gate_verdict; }

// Holds one request; a second call before it is carried out replaces the first.
void psx_irq_defer_thread_switch(uint32_t from_tcb, uint32_t target_tcb) {
  s_defer_switch_from = from_tcb;
  s_defer_switch_target = target_tcb;
  g_irq_defer_switch_pending = 1;
}

int psx_irq_defer_switch_pending() { return g_irq_defer_switch_pending; }

// ---------------------------------------------------------------------------
// Diagnostics

uint32_t psx_last_irq_check_pc() { return s_last_interrupt_check_pc; }
uint32_t psx_compiled_irq_resume_pc() { return s_compiled_interrupt_resume_pc; }
uint64_t psx_last_irq_check_cycle() { return s_last_interrupt_check_cycle; }
uint64_t psx_interrupt_total_checks() { return total_checks; }
int32_t psx_interrupt_fast_maintenance() { return g_irq_fast_maintenance; }
uint32_t psx_irq_resume_context_snapshot_site() { return g_cosim_dirty_pump_site; }
uint32_t psx_irq_resume_context_snapshot_pc() { return g_dirty_safe_resume_pc; }

int psx_irq_resume_context_snapshot_safe_at(uint32_t pc) {
  const uint32_t site = g_cosim_dirty_pump_site;
  // Site 0 is accepted without the conditions below.
  if (site == 0) return 1;
  // Requires the outermost dispatch, no handler, no open call unit and a nonzero aligned pc that
  // matches the interpreter's resume pc, ignoring segment bits.
  if (g_psx_dispatch_depth > 1 || pc == 0 || in_exception || g_call_unit_depth || (pc & 3u) ||
      g_dirty_safe_resume_pc == 0 || ((pc ^ g_dirty_safe_resume_pc) & 0x1FFFFFFFu) != 0)
    return 0;
  // Sites 1 to 4 and 6 are accepted; 5 and anything above 6 are refused.
  return (site >= 1 && site <= 4) || site == 6 ? 1 : 0;
}

int psx_irq_resume_context_snapshot_safe() { return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc); }

// Unlike reset_latches this leaves g_dirty_safe_resume_pc as it is.
void psx_irq_clear_resume_latches() {
  s_compiled_interrupt_resume_pc = 0;
  s_last_interrupt_check_pc = 0;
  s_last_interrupt_check_cycle = kNoLatchCycle;
}

void psx_irq_clear_compiled_resume_pc() { s_compiled_interrupt_resume_pc = 0; }

void psx_irq_arm_compiled_resume_pc(uint32_t pc) {
  // A zero or misaligned pc is ignored and the earlier latch kept, because the value may later
  // serve as a resume address.
  if (pc == 0 || (pc & 3u)) return;
  s_compiled_interrupt_resume_pc = pc;
  // The latched cycle is not touched, so arming does not by itself record a check as made.
  s_last_interrupt_check_pc = pc;
}

// Each output is optional; a null pointer skips it.
void psx_get_freeze_diag(uint64_t* checks, uint32_t* dispatches, uint32_t* in_exc, uint32_t* cooldown_left,
                         uint64_t* entries_total, uint64_t* reentry_blocks) {
  if (checks) *checks = total_checks;
  if (dispatches) *dispatches = dispatch_count;
  if (in_exc) *in_exc = uint32_t(in_exception);
  if (cooldown_left) {
    const uint64_t now = psx_get_cycle_count();
    const uint64_t until = post_exception_cooldown_until;
    *cooldown_left = until && until > now ? uint32_t(until - now) : 0;
  }
  if (entries_total) *entries_total = exception_entries_total;
  if (reentry_blocks) *reentry_blocks = exception_reentry_blocks;
}

void psx_interrupt_delivery_diag(uint64_t* deferred_switch, uint64_t* needed, uint64_t* nothing_pending,
                                 uint64_t* masked_by_sr, uint64_t* cooldown, uint64_t* nested) {
  if (deferred_switch) *deferred_switch = s_need_deferred;
  if (needed) *needed = s_need_yes;
  if (nothing_pending) *nothing_pending = s_need_none;
  if (masked_by_sr) *masked_by_sr = s_need_sr;
  if (cooldown) *cooldown = s_need_cooldown;
  if (nested) *nested = s_need_nested;
}

void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* checks,
                                   uint64_t* eval, uint64_t* delivered) {
  // Calls that psx_poll_nothing_due ends return before s_irq_path_entry is raised. The quiet count
  // is added here and to fast_none, so both totals include them.
  if (entry) *entry = s_irq_path_entry + g_irq_path_quiet;
  if (fast_sr) *fast_sr = s_irq_path_fast_sr;
  if (fast_none) *fast_none = s_irq_path_fast_none + g_irq_path_quiet;
  if (checks) *checks = total_checks;
  if (eval) *eval = s_irq_path_eval;
  if (delivered) *delivered = g_irq_deliver_count;
}

uint64_t interrupts_cosim_hash(uint64_t h) {
  // Four bytes of vblank count, eight of serial progress cycle and one handler flag. Writing them
  // low byte first makes the hash independent of host byte order and struct padding.
  uint8_t bytes[13];
  for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(cycles_since_vblank >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[4 + i] = uint8_t(last_sio_progress_cycle >> (8 * i));
  bytes[12] = uint8_t(in_exception);
  return psx_fnv1a64_update(h, bytes, sizeof bytes);
}

void interrupts_cosim_dump(uint32_t* since_vblank, uint32_t* in_exc) {
  if (since_vblank) *since_vblank = cycles_since_vblank;
  if (in_exc) *in_exc = uint32_t(in_exception);
}

// ---------------------------------------------------------------------------
// Snapshot section

namespace {
// The field order here is the format and must match interrupts_snapshot_read. The && chain stops
// writing at the first failure.
int write_section(PstStream* s) {
  int ok = pst_w_u32(s, i_stat);
  ok = ok && pst_w_u32(s, i_mask);
  ok = ok && pst_w_u32(s, cycles_since_vblank);
  return ok;
}
}  // namespace

uint32_t interrupts_snapshot_bytes() {
  // Runs the writer over a null stream to count its bytes, so the size follows write_section when
  // a field is added.
  PstStream s = pst_stream(nullptr, 0);
  write_section(&s);
  return uint32_t(s.count);
}

int interrupts_snapshot_write(uint8_t* buf, uint32_t size) {
  PstStream s = pst_stream(buf, size);
  return write_section(&s);
}

int interrupts_snapshot_read(const uint8_t* buf, uint32_t size) {
  // Accepts the full section or an 8-byte one holding just the two registers, for which the vblank
  // count becomes 0.
  if (!buf || (size != PSX_INTERRUPTS_SNAPSHOT_BYTES && size != 8)) return 0;
  PstStream s = pst_reader(buf, size);
  // Read into locals first, so a short or rejected section leaves the live registers untouched.
  uint32_t stat = 0, mask = 0, since = 0;
  if (!pst_r_u32(&s, &stat) || !pst_r_u32(&s, &mask)) return 0;
  if (size == PSX_INTERRUPTS_SNAPSHOT_BYTES && !pst_r_u32(&s, &since)) return 0;
  // Both registers hold the eleven lines. The vblank count runs past a period
  // while a handler runs or a card exchange holds the vblank back, and the
  // hold lasts as long as the exchange progresses within every ten frames,
  // so any 32-bit count is reachable; each period over is one vblank raised
  // back to back after the load (at most 2^32 / 564,480, about 7,600).
  if ((stat | mask) & ~kLineMask) return 0;
  i_stat = stat;
  i_mask = mask;
  cycles_since_vblank = since;
  // CAUSE still reflects the registers from before the load until this runs.
  psx_irq_refresh_cause_ip2();
  return 1;
}
