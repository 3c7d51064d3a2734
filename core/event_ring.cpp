// Event ring. Least form: see core/event_ring.h.
#include "core/event_ring.h"

int event_ring_record_aux(int, int, uint32_t) { return 0; }
