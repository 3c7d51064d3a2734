// Diagnostic hooks of the clock's starvation watch. They are empty in this
// system; their callers remain so that the points they watch stay marked.
#pragma once
#include <cstdint>

// Called by the serial port at its protocol events (kinds 1-14).
void starvation_ring_record(uint32_t kind, uint32_t value, uint32_t aux, uint32_t flags);
// Called by the host loop's vblank present, netplay admission and the debug
// server.
void starvation_watchdog_heartbeat();
// Called by the scheduler every 65,536 cycles.
void starvation_watchdog_check();
// Called by the scheduler every 1,048,576 cycles.
void starvation_ring_pc_sample();
void starvation_ring_reset();
void starvation_ring_dump();
// Always 0.
uint64_t starvation_ring_total();
// Returns 0 and writes nothing.
int starvation_ring_get(uint64_t index, void* out);
