// VSync-query acceleration: a native re-run of one configured game routine.
//
// Least form until the acceleration is built: no routine is configured, so
// every offer is declined.
#pragma once
#include <cstdint>

struct CPUState;

// 1 when the call of the translated game function at addr was answered
// natively; 0 when the translation must run.
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr);
