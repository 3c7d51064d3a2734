#include "host/netplay_admission.h"

#include <SDL.h>

#include "host/keybinds.h"
#include "host/pad_sampling.h"

int netplay_sdl_start_held(int player) {
  if (player < 0 || player > 1) return 0;
  const PlayerInput& p = g_players[player];
  if (p.kind == PLAYER_KIND_KEYBOARD)
    return (psx_keybinds_pad_word(SDL_GetKeyboardState(nullptr), player + 1) & 0x0008) == 0 ? 1 : 0;
  if (p.kind == PLAYER_KIND_CONTROLLER && p.controller)
    return SDL_GameControllerGetButton(p.controller, SDL_CONTROLLER_BUTTON_START) ? 1 : 0;
  return 0;
}

void netplay_note_present() {}
