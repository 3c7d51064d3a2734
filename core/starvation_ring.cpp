// Starvation watch hooks: all empty.
#include "core/starvation_ring.h"

// The parameters stay unnamed because nothing reads them, which also keeps unused-parameter
// warnings away from these empty bodies.
void starvation_ring_record(uint32_t, uint32_t, uint32_t, uint32_t) {}
void starvation_watchdog_heartbeat() {}
void starvation_watchdog_check() {}
void starvation_ring_pc_sample() {}
void starvation_ring_reset() {}
void starvation_ring_dump() {}
uint64_t starvation_ring_total() { return 0; }
int starvation_ring_get(uint64_t, void*) { return 0; }
