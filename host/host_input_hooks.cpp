// Least forms of the input services: see host/host_input_hooks.h.
#include "host/host_input_hooks.h"

#include <SDL.h>

#include "devices/sio.h"

PlayerInput g_players[2];
int32_t g_offline_pad_count = 2;
int32_t g_hotkey_pad_save_state_menu = 2040;
int32_t g_hotkey_pad_rewind = 1272;

void sample_pad_into_sio() {
  sio_set_pad_state_slot(0, 0xFFFF);
  // With a count of 1, slot 1 is not written and keeps its state.
  if (g_offline_pad_count > 1) sio_set_pad_state_slot(1, 0xFFFF);
}

void apply_input_override_to_sio(uint16_t word) { sio_set_pad_state_slot(0, word); }

void refresh_player_devices() {}

void close_player(PlayerInput* player) {
  if (!player) return;
  if (player->controller) {
    // The stop goes out before the close, which ends the handle's life.
    if (player->rumble[0] || player->rumble[1]) SDL_GameControllerRumble(player->controller, 0, 0, 0);
    SDL_GameControllerClose(player->controller);
    player->controller = nullptr;
  }
  // -1 matches no connected device, and clearing the record also re-arms the once-only rumble
  // warning in host_rumble_forward.
  player->instance_id = -1;
  for (auto& r : player->rumble) r = 0;
}

int hotkey_pad_binding_down(int) { return 0; }
