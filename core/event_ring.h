// The event ring: a flight recorder of interrupt-related activity.
//
// Least form until the event ring is built: records are accepted and
// dropped.
#pragma once
#include <cstdint>

// Appends one record (kind, detail, aux); returns the mode stored (0).
int event_ring_record_aux(int kind, int detail, uint32_t aux);
