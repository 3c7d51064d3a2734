// Save states. Least form: see state/savestate.h.
#include "state/savestate.h"

void savestate_poll(CPUState*, uint32_t) {}

void boot_state_trigger_capture(CPUState*) {}
