// Mixed dispatch: runs code that the BIOS module's table cannot (modified or
// untranslated code), and the precise slices of translated game code.
//
// Least form until mixed dispatch and the interpreter are built: only the
// translated game code whose text is intact is run; nothing is interpreted.
#pragma once
#include <cstdint>

struct CPUState;

// Precise-slice switch read by translated game code at every block start.
extern int32_t g_psx_precise_slice;

// The interpreter's resume latches, read by the poll point: the pc at which
// interpreted code resumes after the current poll (0 = none, the compiled
// latch then applies) and the kind of pump site it polls from (0 = none).
extern uint32_t g_dirty_safe_resume_pc;
extern uint32_t g_cosim_dirty_pump_site;
// Nonzero while the interpreter runs guest code.
extern int32_t g_dirty_interp_active;
// 1 during a precise slice (translated code replayed instruction by
// instruction); suppresses nested calls into translated code.
extern int32_t g_precise_mode;
// Call units of the mixed dispatcher now running.
extern int32_t g_call_unit_depth;

// After a save-state load: drops the interpreter's pending load delay and
// resynchronises its interrupt bookkeeping. Nothing to do in this form.
void dirty_ram_ld_delay_discard();
void dirty_ram_irq_ambient_resync_after_restore();

// Which engine is running, read by diagnostics at any time: 1 interpreter,
// 3 translated code, 4 the GPU's GP0 port; each user saves and restores it.
extern int32_t g_exec_phase;

// Runs the code at pc; ret is the return address the dispatching call
// expects (0 = none). 1 when it handled the address (pc then holds where
// execution continues, 0 = the call is complete); 0 when it did not.
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret);
// Called by translated game code at a block start while g_psx_precise_slice
// is set; nonzero means the block was interpreted and the function returns.
int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t n_insns, uint32_t force = 0);
