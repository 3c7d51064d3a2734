// Root counters. Least form: see core/timers.h.
#include "core/timers.h"

uint32_t timers_read(uint32_t) { return 0; }

void timers_write(uint32_t, uint32_t) {}
