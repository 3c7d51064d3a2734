// Exception delivery: the state the interrupt poll point's gate reads, the
// delivery it hands an interrupt to, and the points where the dispatchers
// and translated code meet it.
//
// Least form until exception delivery is built: an interrupt is delivered
// as the R3000 takes it (SR push, CAUSE code 0, EPC, the handler found from
// the exception vector's LUI/ADDIU pair) and the handler runs as a nested
// call that returns when it jumps back to the EPC; the handler's RFE is
// noted, but no escape by long jump is ever performed and the interrupted
// registers are not restored by the runtime.
#pragma once
#include <cstdint>

struct CPUState;

// Nonzero while a delivered handler runs.
extern int32_t in_exception;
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
// An RFE ran inside the handler.
extern int32_t g_rfe_escape_pending;
// Escape value handed to the owner fiber; 0 = none.
extern int32_t g_pending_exception_longjmp;

// The guest resume address used when a delivery has no usable resume pc.
constexpr uint32_t PSX_EXCEPTION_SENTINEL = 0x80000048u;

// Delivers the pending interrupt now; called by the poll point's gate after
// it set the verdict and counted the delivery. Returns when the handler has
// run to its end.
void psx_exception_deliver_interrupt(CPUState* ctx);

// Called by the dispatchers before each dispatch: performs the RFE escape
// when one is due (it may leave by a long jump).
void psx_rfe_escape_check(CPUState* ctx);
// Called right after an RFE: inside a handler marks the RFE (reason 1 unless
// the delivery used the sentinel); returns in_exception (ignored).
int psx_rfe_mark_escape();
// Called by translated BIOS code after a guest context restore; inside a
// handler it does not return, outside it returns 0.
int psx_restore_state_escape();
// Times the handler jump buffer was armed.
uint64_t psx_exception_setjmp_epoch();
// Prints the newest delivery record of a vblank; nothing while no record
// is kept.
void interrupts_log_last_vblank_irqctx(const char* tag);
