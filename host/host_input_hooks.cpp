// Least forms of the input services: see host/host_input_hooks.h.
#include "host/host_input_hooks.h"

#include <SDL.h>

#include "devices/sio.h"

PlayerInput g_players[2] = {
    {0, {0}, 1, 3277, nullptr, -1, {0, 0, 0, 0}},
    {0, {0}, 1, 3277, nullptr, -1, {0, 0, 0, 0}},
};
int32_t g_offline_pad_count = 2;
int32_t g_hotkey_pad_save_state_menu = 2040;
int32_t g_hotkey_pad_rewind = 1272;

namespace {

// The keymap's built-in defaults (config.ini is not read here).
struct Binding {
  int key;
  int scan;
  int mods;  // whole groups: Shift 0x0003, Ctrl 0x00C0, Alt 0x0300
};
struct ActionBindings {
  int count;
  Binding b[2];
};
const ActionBindings kDefaults[8] = {
    {2, {{SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_ALT}, {SDLK_f, SDL_SCANCODE_F, KMOD_CTRL}}},
    {1, {{SDLK_TAB, SDL_SCANCODE_TAB, 0}, {}}},
    {1, {{SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0}, {}}},
    {1, {{SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0}, {}}},
    {1, {{SDLK_f, SDL_SCANCODE_F, 0}, {}}},
    {0, {{}, {}}},
    {1, {{SDLK_F7, SDL_SCANCODE_F7, 0}, {}}},
    {1, {{SDLK_F6, SDL_SCANCODE_F6, 0}, {}}},
};

// A group is held when either of its keys is; other modifiers are ignored.
int held_groups(int mod_state) {
  int held = 0;
  if (mod_state & KMOD_SHIFT) held |= KMOD_SHIFT;
  if (mod_state & KMOD_CTRL) held |= KMOD_CTRL;
  if (mod_state & KMOD_ALT) held |= KMOD_ALT;
  return held;
}

}  // namespace

int host_keymap_match_event(int action, int key_code, int scan_code, int mod_state) {
  if (action < 0 || action > 7) return 0;
  const int held = held_groups(mod_state);
  const ActionBindings& a = kDefaults[action];
  for (int i = 0; i < a.count; ++i) {
    const Binding& b = a.b[i];
    if (b.mods != held) continue;
    if (b.key == key_code || (scan_code > 0 && b.scan == scan_code)) return 1;
  }
  return 0;
}

int host_keymap_down(int action, const uint8_t* keyboard_state, int mod_state) {
  if (action < 0 || action > 7 || !keyboard_state) return 0;
  const int held = held_groups(mod_state);
  const ActionBindings& a = kDefaults[action];
  for (int i = 0; i < a.count; ++i) {
    const Binding& b = a.b[i];
    if (b.scan >= 1 && b.scan <= 511 && keyboard_state[b.scan] && b.mods == held) return 1;
  }
  return 0;
}

void sample_pad_into_sio() {
  sio_set_pad_state_slot(0, 0xFFFF);
  if (g_offline_pad_count > 1) sio_set_pad_state_slot(1, 0xFFFF);
}

void apply_input_override_to_sio(uint16_t word) { sio_set_pad_state_slot(0, word); }

void refresh_player_devices() {}

void close_player(PlayerInput* player) {
  if (!player) return;
  if (player->controller) {
    if (player->rumble[0] || player->rumble[1]) SDL_GameControllerRumble(player->controller, 0, 0, 0);
    SDL_GameControllerClose(player->controller);
    player->controller = nullptr;
  }
  player->instance_id = -1;
  for (auto& r : player->rumble) r = 0;
}

int hotkey_pad_binding_down(int) { return 0; }
