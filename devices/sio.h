// The serial port: pads and memory cards.
#pragma once

// Puts both pad ports into the canonical netplay session state (connected,
// digital, centred sticks, nothing pressed); the count is not used. Returns
// 0. No pad state exists yet, so there is nothing to reset.
int sio_netplay_canonicalize_session_pads(int pad_count);

// Memory-card unstick workaround, pumped once per vblank. Least form: never
// armed, so it does nothing.
void sio_orl_card_unstick_pump();
// 1 while a memory-card transaction asks the presenter to hold the frame.
// Least form: no card activity exists, so 0.
int sio_hold_present_for_card();
