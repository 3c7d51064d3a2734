// Host input of the two emulated pads: the per-player input record, the
// evaluation of a controller mapping against an SDL game controller, the
// stick conversion, the mod presentation policy, the save-state input guard,
// and the per-vblank sampling of controllers and keyboard into the serial
// port's pads.
//
// Environment: PSX_DEV_INPUT ("1", "true", "yes" or "on", trimmed, any
// case) makes every connected game controller feed pad 1. Read once.
//
// Main thread only; the host loop calls sample_pad_into_sio once or twice
// per vblank after SDL has updated its controller state.
#pragma once
#include <SDL.h>

#include <cstdint>

#include "host/input_config.h"

// One per emulated pad.
struct PlayerInput {
  uint32_t kind = 0;                        // 0 none, 1 keyboard, 2 game controller
  char guid[40] = {};                       // SDL joystick GUID string; empty = any controller
  int32_t pad_mode = 1;                     // 1 analog, 2 digital
  int32_t deadzone = 3277;                  // stick threshold; <= 0 uses controller_deadzone
  SDL_GameController* controller = nullptr;  // open controller, or null
  int32_t instance_id = -1;                 // joystick instance id, -1 when none
  uint8_t rumble[4] = {};  // last small, last large, values seen, refusal reported
};

constexpr uint32_t PLAYER_KIND_NONE = 0;
constexpr uint32_t PLAYER_KIND_KEYBOARD = 1;
constexpr uint32_t PLAYER_KIND_CONTROLLER = 2;
constexpr int32_t PAD_MODE_ANALOG = 1;
constexpr int32_t PAD_MODE_DIGITAL = 2;

// Pad 1 and pad 2.
extern PlayerInput g_players[2];
// Local pads sampled, 1 or 2 (2); the start-up stores the configured count.
extern int32_t g_offline_pad_count;

// What feeds a pad, for the policy's stick and d-pad questions.
struct PadSources {
  bool own_device;       // the player's own device (source kind not 0)
  bool keyboard;         // the keyboard (always set by the sampler)
  bool all_controllers;  // every connected controller (PSX_DEV_INPUT, pad 1)
};

// The record a mod's presentation policy is asked with: twelve u32 fields.
struct PadPolicyQuery {
  uint32_t size;             // 48
  uint32_t player;           // 1 or 2
  uint32_t slot;             // 0 or 1
  uint32_t configured_mode;  // 2 when the base mode is digital, else 1
  uint32_t current_mode;     // same as configured_mode
  uint32_t stick_moved;      // left stick beyond the threshold
  uint32_t dpad_pressed;     // a d-pad direction held
  uint32_t buttons;          // pre-sampled active-low word, low 16 bits
  uint32_t left_x, left_y, right_x, right_y;  // stick bytes 0..255
};
static_assert(sizeof(PadPolicyQuery) == 48);

// Answers 1 (present the pad as analog) or 2 (digital).
using PadPolicyCallback = uint32_t (*)(const PadPolicyQuery* query);

// A mod's registration for one slot (psx_mod_set_controller_presentation_policy).
struct PadPolicy {
  PadPolicyCallback callback;  // null: no policy
  int32_t initial_mode;        // 1 or 2
  int32_t config_capable;      // 0 or 1
};
extern PadPolicy g_mod_controller_policy[2];

// Input guard after a save-state load or a modal loop: SDL tick values, armed
// while the maximum is non-zero. Before the minimum the pads read released;
// until the maximum they read released while anything is held.
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;

// Samples pad 1 (and pad 2 when g_offline_pad_count is 2) from the players'
// devices and the keyboard and stores word, sticks and type request into the
// serial port.
void sample_pad_into_sio();

// Stores a self-check override word as pad 1's state; in analog mode its
// d-pad bits drive the left stick.
void apply_input_override_to_sio(uint16_t word);

// Active-low pad word (low 16 bits) of `controller` through `mapping`; all
// released for a null controller. A threshold <= 0 uses controller_deadzone.
// In analog mode stick axes (0..3) press nothing; in digital mode the
// entries' d-pad masks are cleared too, so the left stick is a d-pad.
int controller_pad_buttons(const PsxControllerMap& mapping, SDL_GameController* controller, bool analog,
                           int threshold);

// Left X, left Y, right X, right Y of a player with an open controller: the
// analog conversion when the stick's four entries hold their default axes,
// else 0x00/0x80/0xFF from the entries. All 0x80 without a controller.
void pad_sticks_for(const PlayerInput& player, uint8_t out[4]);

// The mode (1 analog, 2 digital) the slot's policy picks; `base` without a
// policy or for an invalid answer (which is reported).
int controller_policy_resolve_mode(int slot, int player, int base, const PadSources& sources,
                                   const PlayerInput& record, uint16_t buttons, const uint8_t sticks[4]);

// The PSX_DEV_INPUT switch.
bool dev_any_input_enabled();

// The keyboard state the sampler reads (SDL's, or a test's source).
const uint8_t* pad_sampling_keyboard_state();
// The mapping a player's controller is read through.
const PsxControllerMap& pad_sampling_player_mapping(const PlayerInput& player);

// The player's stick threshold: its deadzone when positive, else controller_deadzone.
int player_threshold(const PlayerInput& player);

// Tests: replace SDL_GetKeyboardState and SDL_GetTicks (null restores SDL's),
// and re-read PSX_DEV_INPUT at next use.
void pad_sampling_set_keyboard_source_for_test(const uint8_t* (*source)());
void pad_sampling_set_ticks_source_for_test(uint32_t (*source)());
void pad_sampling_reset_dev_input_for_test();
