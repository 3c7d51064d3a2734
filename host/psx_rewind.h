// The rewind interface as the execution core sees it.
//
// Least form until the rewind interface is built: the per-check poll does
// nothing.
#pragma once
#include <cstdint>

struct CPUState;

// Called by the interrupt poll point with the resume pc of the check.
void psx_rewind_poll(CPUState* ctx, uint32_t pc);
