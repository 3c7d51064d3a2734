// Mixed dispatch: runs code that the BIOS module's table cannot (modified or
// untranslated code), and the precise slices of translated game code.
//
// Least form until mixed dispatch and the interpreter are built: only the
// translated game code whose text is intact is run; nothing is interpreted.
#pragma once
#include <cstdint>

#include "core/interpreter.h"

struct CPUState;

// Precise-slice switch read by translated game code at every block start.
extern int32_t g_psx_precise_slice;

// Nonzero while the interpreter runs guest code.
extern int32_t g_dirty_interp_active;
// 1 during a precise slice (translated code replayed instruction by
// instruction); suppresses nested calls into translated code.
extern int32_t g_precise_mode;
// Call units of the mixed dispatcher now running.
extern int32_t g_call_unit_depth;

// Runs the code at pc; ret is the return address the dispatching call
// expects (0 = none). 1 when it handled the address (pc then holds where
// execution continues, 0 = the call is complete); 0 when it did not.
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret);
// Called by translated game code at a block start while g_psx_precise_slice
// is set; nonzero means the block was interpreted and the function returns.
int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t n_insns, uint32_t force = 0);
// Runs translated game code at target as a nested call from the
// interpreter (JAL, JALR): 0 when target has no usable translation, nonzero
// when translated code ran or a bail was started instead. Least form: never
// runs anything.
int interp_enter_compiled(CPUState* ctx, uint32_t target);
