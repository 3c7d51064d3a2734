// Determinism self-check. Least form: see state/psx_selfcheck.h.
#include "state/psx_selfcheck.h"

void psx_selfcheck_poll(CPUState*, uint32_t) {}

int psx_selfcheck_enabled() { return 0; }

void psx_selfcheck_note_pad(int, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, int) {}
