// The serial port: pads and memory cards.
#pragma once

// Puts both pad ports into the canonical netplay session state (connected,
// digital, centred sticks, nothing pressed); the count is not used. Returns
// 0. No pad state exists yet, so there is nothing to reset.
int sio_netplay_canonicalize_session_pads(int pad_count);
