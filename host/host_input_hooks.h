// Input services the per-vblank callback calls: the pad sampling, the player
// controllers and their pad chords.
//
// Least forms until those services are built (this header and
// host/host_input_hooks.cpp go when they land): no chord is held, no
// controller is ever opened, and sampling releases the local pads (0xFFFF,
// nothing pressed).
#pragma once
#include <cstdint>

#include "host/pad_sampling.h"

extern PlayerInput g_players[2];
// Local pads sampled offline (the start-up stores 1..2; above 2 means more
// local players than ports, on the multitap).
extern int32_t g_offline_pad_count;

// Samples every local pad into the serial port.
void sample_pad_into_sio();
// Stores a self-check override word as pad 1's state.
void apply_input_override_to_sio(uint16_t word);
// Opens missing controllers and refreshes the pads' capabilities.
void refresh_player_devices();
// Releases the player's controller (rumble stopped first).
void close_player(PlayerInput* player);

// Pad chord codes and their query on player 1's controller.
extern int32_t g_hotkey_pad_save_state_menu;  // default 2040
extern int32_t g_hotkey_pad_rewind;           // default 1272
int hotkey_pad_binding_down(int code);
