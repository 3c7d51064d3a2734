// Event ring. Least form: see core/event_ring.h.
#include "core/event_ring.h"

int event_ring_record_aux(int, int, uint32_t) { return 1; }

int event_ring_record(int kind, int detail) { return event_ring_record_aux(kind, detail, 0); }
