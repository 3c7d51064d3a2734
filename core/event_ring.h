// The always-on ring of interrupt and DMA events.
//
// Least form until the event ring is built: nothing is recorded.
#pragma once
#include <cstdint>

// Appends a record of the given kind with an auxiliary value; returns the
// execution mode stored (1: translated code).
int event_ring_record_aux(int kind, int detail, uint32_t aux);
// The same with aux 0.
int event_ring_record(int kind, int detail);
