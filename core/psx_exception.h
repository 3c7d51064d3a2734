// Exception delivery: what the R3000 does when the poll point's gate lets an
// interrupt through (SR push, CAUSE code 0, EPC), the choice of a resume
// address translated code can be resumed at, the handler found from the
// exception vector without running it, and the handler run as a nested
// dispatch under an armed jump buffer. The handler's RFE-and-jump does not
// run as a jump: the runtime unwinds back to the delivery point (the RFE
// escape) and the interrupted code continues from the poll point.
//
// Long-jump rule: exception_jmpbuf is armed around each handler and jumped
// to from the dispatch loop, translated code and the interpreter. Between
// the arming and any jump to it (every frame of the dispatch loop, the
// translated functions and the interpreter) no C++ object with a destructor
// may live: a long jump skips those frames without running their cleanup.
#pragma once
#include <csetjmp>
#include <cstdint>

#include "core/relaxed_atomic.h"

struct CPUState;
namespace platform {
struct Fiber;
}

// Nonzero while a delivered handler runs (sampled by the debug server's
// phase sampler thread, hence relaxed atomic).
extern PsxRelaxed<int32_t> in_exception;
// Current delivery nesting (the gate allows at most 2).
extern int32_t exception_nest_depth;
// Deliveries since start.
extern uint64_t exception_entries_total;
// Cycle before which no further interrupt is delivered; 0 = none.
extern uint64_t post_exception_cooldown_until;
// EPC of the latest delivery.
extern uint32_t g_exception_real_epc;
// Why the current handler is being left: 0 normal, 1 RFE escape, 2 thread
// switch or context reload, 3 the delivery used the sentinel resume pc.
extern int32_t g_exc_escape_reason;
// An RFE ran inside the handler and the next dispatch must unwind.
extern int32_t g_rfe_escape_pending;
// Escape value handed to the owner fiber; 0 = none.
extern int32_t g_pending_exception_longjmp;
// Armed around each handler (see the long-jump rule above).
extern std::jmp_buf exception_jmpbuf;
// Times exception_jmpbuf was armed.
extern uint64_t g_exc_setjmp_epoch;
// The host fiber the current handler was entered on; null when none.
extern platform::Fiber* g_exception_owner_fiber;

// The guest resume address used when a delivery has no usable resume pc; a
// kernel RAM word set to 0 (a NOP) before it is used.
constexpr uint32_t PSX_EXCEPTION_SENTINEL = 0x80000048u;

// One delivery record.
struct PsxIrqCtxRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t istat, imask;
  uint32_t sr;
  uint32_t probe;
  uint32_t cd_dma;
  uint32_t vblank;
  uint32_t dma_depth;
  uint32_t candidate;
  uint32_t epc;
  uint32_t exit_pc;
  uint32_t reason;
  uint32_t same_thr, restored;
  uint32_t v0_exit, v0_saved, v1_exit, v1_saved;
  uint32_t ra_exit, ra_saved;
  uint32_t restores;
  uint32_t sp;
  uint32_t pump_site;
};
constexpr uint32_t PSX_IRQCTX_RING_SIZE = 4096;
extern PsxIrqCtxRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
extern uint64_t g_irqctx_seq;

// Delivers the pending interrupt now; called by the poll point's gate after
// it set the verdict and counted the delivery. Returns when the handler has
// been left, unless the handler switched guest threads and the switch is
// made at once (then control long-jumps to the scheduler).
void psx_exception_deliver_interrupt(CPUState* ctx);

// Called by the dispatchers before each dispatch: performs the RFE escape
// when one is due (leaves by a long jump).
void psx_rfe_escape_check(CPUState* ctx);
// Called right after an RFE: inside a handler marks the RFE (reason 1 unless
// the delivery used the sentinel); returns in_exception (ignored).
int psx_rfe_mark_escape();
// Called by translated BIOS code after a guest context restore; inside a
// handler it does not return, outside it returns 0.
int psx_restore_state_escape();
// Unconditional escape with value 1; callers check in_exception first.
[[noreturn]] void psx_exception_longjmp();
// The common escape step: hands the escape to the owner fiber when another
// fiber runs, else long-jumps to exception_jmpbuf with value.
[[noreturn]] void deferred_exception_longjmp(int value, uint32_t pc);
uint64_t psx_exception_setjmp_epoch();
// The jump the owner fiber performs for an escape handed to it.
[[noreturn]] void psx_exception_owner_longjmp(int value);
// Deliveries that found the dispatch bail flag set.
extern uint64_t g_psx_bail_anomaly;
// Prints the newest delivery record with the vblank field set to stderr;
// nothing while there is none.
void interrupts_log_last_vblank_irqctx(const char* tag);

// The switches, as parsed from their environment values (null = unset).
// PSX_SAME_THREAD_RESTORE: -1..3; anything else -1.
int psx_exc_parse_restore_mode(const char* value);
// PSX_EXC_CLEAR_RESUME_LATCH: an integer, default 1.
int psx_exc_parse_clear_latch(const char* value);
// PSX_DEFER_SWITCH: 0 when the first character is "0", else 1.
int psx_exc_parse_defer_switch(const char* value);

// The restore decision made when a handler is left.
struct PsxRestoreInput {
  int mode;         // effective mode 0..3
  int32_t reason;   // escape reason when the handler was left
  int escaped;      // the handler was left by a long jump
  uint32_t epc;     // g_exception_real_epc when leaving
  uint32_t pc;      // CPU pc when leaving
  uint32_t before;  // current TCB before the handler
  uint32_t after;   // current TCB now
};
struct PsxRestoreOutcome {
  int restored;
  int same_thr;
  int resume_at;  // the pc is set by the resume-at rule
};
PsxRestoreOutcome psx_exc_restore_decision(const PsxRestoreInput& in);
