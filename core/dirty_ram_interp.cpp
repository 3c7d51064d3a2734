// Mixed dispatch. Least form: see core/dirty_ram_interp.h.
#include "core/dirty_ram_interp.h"

#include "core/psx_dispatch.h"

int32_t g_psx_precise_slice = 0;
int32_t g_dirty_interp_active = 0;
int32_t g_call_unit_depth = 0;
int32_t g_precise_mode = 0;

int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t) {
  if (psx_game_text_native_ok(pc)) return psx_dispatch_game_compiled(ctx, pc);
  return 0;
}

int psx_slice_block_impl(CPUState*, uint32_t, uint32_t, uint32_t) { return 0; }

int interp_enter_compiled(CPUState*, uint32_t) { return 0; }
