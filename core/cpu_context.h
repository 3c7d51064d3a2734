// The console's part of creating the one guest CPU context a run owns.
#pragma once

struct CPUState;

// Fills ctx with zeros, marks no pending load, points its six memory
// callbacks at the memory bus, resets the instruction cache, hands the SR and
// CAUSE words to the memory bus and the interrupt controller and makes ctx
// the context the diagnostics read (debug_cpu_ptr). Connects no service: the
// start-up does that (startup_init_cpu_context).
void psx_cpu_context_init(CPUState* ctx);
