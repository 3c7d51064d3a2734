// Input services the per-vblank callback calls: the host keymap, the pad
// sampling, the player controllers and their pad chords.
//
// Least forms until those services are built (this header and
// host/host_input_hooks.cpp go when they land): the keymap answers with its
// built-in defaults (config.ini is not read), no chord is held, no
// controller is ever opened, and sampling releases the local pads (0xFFFF,
// nothing pressed).
#pragma once
#include <cstdint>

typedef struct _SDL_GameController SDL_GameController;

// Host actions of the keymap, by number.
enum HostAction : int {
  HOST_ACTION_FULLSCREEN = 0,
  HOST_ACTION_TURBO = 1,
  HOST_ACTION_VOLUME_UP = 2,
  HOST_ACTION_VOLUME_DOWN = 3,
  HOST_ACTION_DISPLAY_PERF = 4,
  HOST_ACTION_REWIND = 5,
  HOST_ACTION_SAVE_STATE_MENU = 6,
  HOST_ACTION_SCANLINES = 7,
};

// 1 when a key event matches one of the action's bindings.
int host_keymap_match_event(int action, int key_code, int scan_code, int mod_state);
// 1 while a binding of the action is held.
int host_keymap_down(int action, const uint8_t* keyboard_state, int mod_state);

// The host-input record of one emulated pad.
struct PlayerInput {
  int32_t kind;       // 0 none, 1 keyboard, 2 game controller
  char guid[40];      // wanted controller, empty = any
  int32_t pad_mode;   // 1 analog, 2 digital
  int32_t deadzone;   // stick deadzone
  SDL_GameController* controller;  // null when none is open
  int32_t instance_id;             // -1 when none
  // Owned by the rumble forwarding: last small value, last large value,
  // values seen, refusal reported.
  uint8_t rumble[4];
};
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
