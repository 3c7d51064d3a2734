// Lockstep verifier. Least form: see core/lockstep.h.
#include "core/lockstep.h"

int32_t g_ls_mode = 0;
int32_t g_ls_replay_active = 0;
int32_t g_ls_suppress_record = 0;

uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;
PsxCallretEntry g_callret_ring[PSX_CALLRET_RING_SIZE];
uint64_t g_callret_seq = 0;

void ls_suppress_begin() { ++g_ls_suppress_record; }

void ls_suppress_end() {
  if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

int callret_armed() { return g_callret_lo < g_callret_hi ? 1 : 0; }

uint32_t ls_read_hook(uint32_t, uint32_t, uint32_t value) { return value; }

void ls_write_hook(uint32_t, uint32_t, uint32_t) {}

void ls_func_enter(uint32_t, CPUState*) {}

void ls_func_exit(uint32_t, CPUState*, int) {}
