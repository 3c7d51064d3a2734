// Instruction-cache timing. Least form: see core/psx_icache.h.
#include "core/psx_icache.h"

void psx_icache_fetch(CPUState*, uint32_t) {}

void psx_icache_reset() {}
