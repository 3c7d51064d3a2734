// The host game controllers of the two players, the serial port's per-pad
// capabilities that follow from them, and the controller chords of the host
// actions.
//
// A game-controller player prefers the controller whose GUID it records
// (exact match), else takes the first game controller the other player does
// not hold; on open its GUID becomes the opened controller's, so an "auto"
// player keeps to the controller it last used. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "host/pad_sampling.h"

// Chord codes tested on player 1's controller: 0 unbound; 1..21 back +
// button (code - 1); 100..111 back + axis (code / 2 - 50) beyond 16000
// (odd: positive, even: negative); 1000 + mask every button of the mask
// (bits 0..20) held. Defaults 2040 (back + R1) and 1272 (back + R3).
extern int32_t g_hotkey_pad_save_state_menu;
extern int32_t g_hotkey_pad_rewind;

// Opens missing controllers of game-controller players, releases those of
// other players, and pushes each pad's connected/analog/config-capable state
// into the serial port (left to netplay while a session runs). Prints
// "kestrovan runtime: opened controller for slot: <name>" for each open.
void refresh_player_devices();

// Releases the player's controller (stopping a running rumble first) and
// clears its rumble state. A null player is ignored.
void close_player(PlayerInput* player);

// 1 while the chord `code` is held on player 1's controller, else 0.
int hotkey_pad_binding_down(int code);

// --- What the start-up fills in from the configuration --------------------

// Source kind and GUID from a configured device string: empty or "none" no
// source, "keyboard", "auto"/"gamepad"/"controller" any controller, anything
// else the GUID of a controller (trimmed, case kept, at most 39 characters).
// The pad mode is stored as given (1 analog, 2 digital).
void player_input_configure(PlayerInput* player, const std::string& device, int pad_mode);

// A player's stick deadzone: its own setting when not negative, else the
// general one when not negative, else 3277; at most 32767.
int32_t player_deadzone_setting(int64_t own, int64_t general);

// A chord setting as stored: 0, 1..21, 100..111 or above 1000 as given,
// anything else `fallback`.
int32_t pad_chord_setting(int64_t value, int32_t fallback);
