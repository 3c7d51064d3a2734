#include "devices/sio.h"

int sio_netplay_canonicalize_session_pads(int) { return 0; }

void sio_orl_card_unstick_pump() {}

int sio_hold_present_for_card() { return 0; }
