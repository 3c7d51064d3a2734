// Instruction-cache timing: translated code calls psx_icache_fetch at the
// first instruction of every basic block and resume point and at every
// instruction whose address is a multiple of 16.
//
// Least form until instruction-cache timing is built: fetches cost nothing.
#pragma once
#include <cstdint>

struct CPUState;

void psx_icache_fetch(CPUState* ctx, uint32_t pc);
// Invalidates every line; called by the start-up.
void psx_icache_reset();
