// Host input of the two emulated pads: the per-player input record.
//
// Least form until pad sampling is built: only the record, which the
// controller mapping file's per-device lookup reads.
#pragma once
#include <SDL.h>

#include <cstdint>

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
