// The interrupt controller, the vblank and SPU sample events it schedules,
// and the interrupt poll point.
//
// i_stat holds the pending lines, i_mask the enabled ones (bits 0-10; 0
// vblank, 2 CD-ROM, 3 DMA, 4-6 root counters, 7 serial port, 9 SPU). CAUSE
// bit 10 (IP2) of the CPU context follows (i_stat AND i_mask) after every
// change made here or by the memory bus.
//
// The poll point is called at every transfer of control of translated code
// (psx_check_interrupts_at), at every game-function entry
// (psx_check_interrupts_dispatch_entry) and by the interpreter and the other
// dispatchers (psx_check_interrupts). It flushes the cycle batch, services
// the vblank, runs the periodic polls of other subsystems, completes a
// deferred thread switch, and decides whether an interrupt is taken now;
// when it is, the handler runs to its end inside the same call.
#pragma once
#include <cstdint>

#include "core/cpu_state.h"
#include "core/idle_skip.h"
#include "core/lockstep.h"
#include "core/psx_cycles.h"
#include "core/psx_exception.h"

struct CPUState;

extern uint32_t i_stat;  // pending interrupt lines
extern uint32_t i_mask;  // enabled interrupt lines

// CPU cycles per video frame (the start-up sets the PAL value before the
// first frame).
extern uint32_t vblank_cycles;
constexpr uint32_t PSX_VBLANK_CYCLES_NTSC = 564480;
constexpr uint32_t PSX_VBLANK_CYCLES_PAL = 677376;
// One 44.1 kHz audio sample.
constexpr uint32_t PSX_SPU_SAMPLE_CYCLES = 768;

// An observer of every interrupt line raised (the vblank included), called
// after the status bit is set; null, the default, for none. Tests record
// the guest's interrupt history with it.
extern void (*g_psx_irq_raise_tap)(int irq);

// Counters read by the host loop's diagnostics and the debug server.
extern uint64_t g_vblank_raise_count;    // vblanks raised since start
extern uint64_t g_irq_deliver_count;     // interrupts delivered
extern uint64_t g_vblank_deliver_count;  // deliveries with line 0 pending and enabled
extern uint64_t g_cdrom_deliver_count;   // deliveries with line 2 pending and enabled
// Deliveries the gate blocked inside a handler, and why.
extern uint64_t exception_reentry_blocks;
extern uint64_t g_nestgate_depth;
extern uint64_t g_nestgate_rfepend;
extern uint64_t g_nestgate_escreason;
extern uint64_t g_nestgate_iec;

// The gate's verdicts.
enum : uint16_t {
  PSX_IRQ_VERDICT_NONE = 0,  // nothing pending
  PSX_IRQ_VERDICT_DELIVERED = 0x100,
  PSX_IRQ_VERDICT_IN_EXCEPTION = 0x201,  // blocked inside a handler
  PSX_IRQ_VERDICT_COOLDOWN = 0x202,      // post-exception cooldown running
  PSX_IRQ_VERDICT_DISABLED = 0x203,      // SR bit 0 (IEc) clear
  PSX_IRQ_VERDICT_MASKED = 0x204,        // pending lines masked
};

// Sets i_stat bit (irq AND 31), refreshes IP2 and notes it in the device
// trace.
void psx_irq_raise(int irq, int source);
// CAUSE bit 10 = (i_stat AND i_mask AND 0x7FF) != 0; nothing without a
// CAUSE pointer.
void psx_irq_refresh_cause_ip2();
// Where the CPU's CAUSE word lives (the start-up passes its CPUState's);
// refreshes IP2 when not null.
void psx_irq_set_cause_ptr(uint32_t* cause);

// Start-up reset of the controller, the poll point and the exception state.
void interrupts_init();
// Reset after a save state or self-check snapshot was loaded; keeps i_stat,
// i_mask, cycles_since_vblank and the cumulative counters.
void interrupts_resync_after_restore();
// Adds n cycles towards the next vblank and services it unless a handler
// runs.
void interrupts_advance_cycles(uint32_t n);
// Services the vblank when it is due, unless a handler runs.
void interrupts_service_scheduled_events();
// Cycles to the next vblank; 0 when it is due (also while it is held).
uint32_t interrupts_cycles_to_vblank();
uint32_t interrupts_get_cycles_since_vblank();
void interrupts_set_cycles_since_vblank(uint32_t cycles);

// The mid-frame audio pump, run after every vblank tick and on every SPU
// sample event (null allowed).
void psx_set_midframe_audio_pump(void (*pump)());
// Cycles to the next SPU sample event (768 on a boundary, never 0);
// 0xFFFFFFFF while the events are off, no pump is registered or SPU control
// bit 6 is clear.
uint32_t psx_spu_sample_event_cycles_to_next();
// Runs the pump when the clock stands on a sample boundary.
void psx_spu_sample_event_service();
// The PSX_SPU_SAMPLE_EVENTS rule: unset or empty on; exactly "0" off; any
// other value on. 1 on, 0 off.
int psx_spu_sample_events_parse(const char* value);
// The switch, read once from the environment.
int psx_spu_sample_events_enabled();
// The SPU sample event counters.
struct PsxSpuSampleEventStats {
  uint64_t queries;
  uint64_t queries_enabled;
  uint64_t rejected_off;
  uint64_t rejected_no_pump;
  uint64_t rejected_ctrl;
  uint32_t last_query_phase;
  uint32_t last_query_distance;
  uint64_t service_checks;
  uint64_t services_enabled;
  uint32_t last_service_phase;
  uint64_t raw_boundaries;
  uint64_t deferred_mismatches;
  uint64_t pumps;
};
PsxSpuSampleEventStats psx_spu_sample_event_stats();

// Distance to the next event the guest can observe with the current i_mask.
uint32_t cycles_to_next_event();

// The poll point.
void psx_check_interrupts(CPUState* ctx);
// The poll point with resume_pc as the address execution continues at.
void psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// The poll's nothing-pending state: no exception is being handled, no line
// (hardware or software) is pending and no thread switch waits.
extern int32_t g_irq_fast_maintenance;   // fast exits, every 16,384th runs the periodic polls
// Polls that only counted themselves (psx_poll_nothing_due); the poll's
// entry and nothing-pending counts (psx_interrupt_check_path_diag) include
// them.
extern uint64_t g_irq_path_quiet;
extern int g_irq_defer_switch_pending;   // a deferred thread switch waits
// Nonzero while anything of that state is pending or `extra` (further
// conditions that must be 0) is not 0: one comparison for all of them.
inline uint32_t psx_poll_pending_word(const CPUState* ctx, uint32_t extra) {
  return extra | uint32_t(in_exception) | uint32_t(g_irq_defer_switch_pending) | (i_stat & i_mask) |
         (ctx->cop0[PSX_COP0_SR] & ctx->cop0[PSX_COP0_CAUSE] & 0x300u);
}
inline bool psx_poll_nothing_pending(const CPUState* ctx) { return psx_poll_pending_word(ctx, 0) == 0; }
// The poll's commonest exit, which the poll itself starts with and callers
// on hot paths test inline before making the call: when the batch is empty,
// nothing is pending, idle-loop skipping is off and the periodic polls are
// not due, a poll only counts itself and returns. This does that count and
// returns true; otherwise it changes nothing and returns false.
inline bool psx_poll_nothing_due(const CPUState* ctx) {
  if (psx_poll_pending_word(ctx, g_psx_cyc_batch | uint32_t(g_idle_skip_enabled)) != 0) return false;
  const uint32_t tick = uint32_t(g_irq_fast_maintenance) + 1u;
  if ((tick & 0x3FFFu) == 0) return false;
  ++g_irq_path_quiet;
  g_irq_fast_maintenance = int32_t(tick);
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
  return true;
}
// The poll made when translated game code is entered at pc; skipped when the
// same pc was already evaluated at the current cycle.
void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc);
// 1 when the last evaluated check was at the current cycle and at pc (low
// 29 bits).
int psx_interrupts_checked_at_current_cycle(uint32_t pc);
// 1 when the native-overlay wrappers must let the poll point deliver now.
int psx_interrupt_delivery_needed(CPUState* ctx);
int psx_get_in_exception();
// The gate's last verdict.
uint16_t psx_irq_gate_verdict();

// The deferred thread switch: a handler switched threads while the
// interrupted code could not leave at once; a later full-path check
// completes it (or drops it when from is no longer current).
void psx_irq_defer_thread_switch(uint32_t from_tcb, uint32_t target_tcb);
int psx_irq_defer_switch_pending();

// Diagnostic accessors; out-pointers may be null.
uint32_t psx_last_irq_check_pc();
uint32_t psx_compiled_irq_resume_pc();
uint64_t psx_last_irq_check_cycle();
uint64_t psx_interrupt_total_checks();
int32_t psx_interrupt_fast_maintenance();
uint32_t psx_irq_resume_context_snapshot_site();
uint32_t psx_irq_resume_context_snapshot_pc();
// Whether a save state may be cut at resume pc now.
int psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
int psx_irq_resume_context_snapshot_safe();
void psx_irq_clear_resume_latches();
// Clears only the compiled-code resume pc (a thread switch leaves the
// interrupted code for good).
void psx_irq_clear_compiled_resume_pc();
// Sets both pc latches when pc is nonzero and word-aligned.
void psx_irq_arm_compiled_resume_pc(uint32_t pc);
void psx_get_freeze_diag(uint64_t* total_checks, uint32_t* dispatch_count, uint32_t* in_exception,
                         uint32_t* cooldown_left, uint64_t* entries_total, uint64_t* reentry_blocks);
void psx_interrupt_delivery_diag(uint64_t* deferred_switch, uint64_t* needed, uint64_t* nothing_pending,
                                 uint64_t* masked_by_sr, uint64_t* cooldown, uint64_t* nested);
void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* total_checks,
                                   uint64_t* eval, uint64_t* delivered);
// Continues 64-bit FNV-1a from h over cycles_since_vblank (4 bytes), the
// serial-port progress cycle (8 bytes) and the low byte of in_exception.
uint64_t interrupts_cosim_hash(uint64_t h);
void interrupts_cosim_dump(uint32_t* cycles_since_vblank, uint32_t* in_exception);

// The eleven interrupt lines' bits of i_stat and i_mask.
inline constexpr uint32_t kInterruptLineMask = 0x7FFu;

// The controller's snapshot section: little-endian u32 i_stat, i_mask,
// cycles_since_vblank.
constexpr uint32_t PSX_INTERRUPTS_SNAPSHOT_BYTES = 12;
// The section's size, measured by a counting pass of the writer.
uint32_t interrupts_snapshot_bytes();
// Writes the section into buf (size bytes); a null buf only measures.
// 1 when complete.
int interrupts_snapshot_write(uint8_t* buf, uint32_t size);
// Loads a section of 12 bytes, or of 8 (cycles_since_vblank then 0). Any
// other size, or a null buf, is refused (0) and changes nothing.
int interrupts_snapshot_read(const uint8_t* buf, uint32_t size);
