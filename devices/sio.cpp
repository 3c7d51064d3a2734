// Serial port. Least form: see devices/sio.h.
#include "devices/sio.h"

int sio_netplay_canonicalize_session_pads(int) { return 0; }

// --- Register access and memory-card hooks used by the memory bus ----------

uint32_t sio_read(uint32_t) { return 0; }

void sio_write(uint32_t, uint32_t) {}

void sio_tick(int) {}

int sio_card_should_hold_imask_bit7() { return 0; }

void sio_card_handoff_on_imask(uint32_t, uint32_t) {}

int card_data_writes_check(uint32_t, uint32_t, uint32_t) { return 0; }

// --- Events --------------------------------------------------------------------

void sio_advance(uint32_t) {}

uint32_t sio_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }

int sio_get_seq() { return 0; }

int sio_card_protocol_active() { return 0; }

void sio_orl_card_unstick_pump() {}

int sio_hold_present_for_card() { return 0; }
