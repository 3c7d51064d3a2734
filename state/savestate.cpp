// Save states. Least form: see state/savestate.h.
#include "state/savestate.h"

void savestate_poll(CPUState*, uint32_t) {}
