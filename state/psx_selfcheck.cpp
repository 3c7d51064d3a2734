// Determinism self-check. Least form: see state/psx_selfcheck.h.
#include "state/psx_selfcheck.h"

void psx_selfcheck_poll(CPUState*, uint32_t) {}

int psx_selfcheck_enabled() { return 0; }

void psx_selfcheck_note_pad(int, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, int) {}
int psx_selfcheck_mash_override(uint16_t*) { return 0; }
int psx_selfcheck_replay_input() { return 0; }
int psx_selfcheck_resim_active() { return 0; }
int psx_selfcheck_input_locked() { return 0; }
void psx_selfcheck_finish_frame(int) {}
void psx_selfcheck_flush_load() {}

void psx_selfcheck_init(CPUState*, uint32_t, uint32_t) {}
