// Globals of the compiled-code contract.
#include "core/cpu_state.h"

PsxRelaxed<uint32_t> g_psx_last_fn_entry{0};
uint32_t g_debug_last_store_pc = 0;
int32_t g_psx_cps_mode = 0;
