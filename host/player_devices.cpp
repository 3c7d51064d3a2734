/*
 * Keeps each player's controller handle in step with the configured source kind and tells the
 * serial port what each pad can do. The configuration helpers fill in the player records, then
 * refresh_player_devices opens or closes controllers and, outside netplay, pushes the
 * capabilities. The records are the ones the pad sampler reads, so a handle opened here feeds the
 * next sample. Controller chords are tested on the first player's handle alone.
 */
#include "host/player_devices.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "devices/sio.h"
#include "host/text_trim.h"
#include "state/psx_netplay.h"

int32_t g_hotkey_pad_save_state_menu = 2040;
int32_t g_hotkey_pad_rewind = 1272;

namespace {

constexpr uint32_t kChordButtonMask = 0x1FFFFF;  // SDL buttons 0..20
constexpr int kChordAxisThreshold = 16000;

void open_controller(PlayerInput& p, const PlayerInput& other) {
  const int n = SDL_NumJoysticks();
  if (n <= 0) return;
  int chosen = -1;
  int first_free = -1;
  for (int i = 0; i < n; i++) {
    if (!SDL_IsGameController(i)) continue;
    char guid[40] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid, sizeof guid);
    const int32_t instance = SDL_JoystickGetDeviceInstanceID(i);
    // Comes before the GUID test because two controllers of one model can share a GUID; the
    // instance id tells them apart, so the second player gets the second device.
    if (other.controller && other.instance_id == instance) continue;
    if (p.guid[0] && std::strcmp(p.guid, guid) == 0) {
      chosen = i;
      break;
    }
    if (first_free < 0) first_free = i;
  }
  if (chosen < 0) chosen = first_free;
  if (chosen < 0) return;

  SDL_GameController* c = SDL_GameControllerOpen(chosen);
  if (!c) return;
  p.controller = c;
  SDL_Joystick* j = SDL_GameControllerGetJoystick(c);
  p.instance_id = j ? SDL_JoystickInstanceID(j) : -1;
  // The fallback may have picked a device other than the recorded one, so the GUID is replaced to
  // match what is really open; mapping lookups depend on it.
  std::memset(p.guid, 0, sizeof p.guid);
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(chosen), p.guid, sizeof p.guid);
  const char* name = SDL_GameControllerName(c);
  std::printf("kestrovan runtime: opened controller for slot: %s\n", name ? name : "(unnamed)");
  std::fflush(stdout);
  p.rumble[2] = 0;
  p.rumble[3] = 0;
}

void update_player(PlayerInput& p, const PlayerInput& other) {
  if (p.kind != PLAYER_KIND_CONTROLLER)
    close_player(&p);
  else if (!p.controller)
    open_controller(p, other);
}

void push_capabilities(int slot) {
  const PlayerInput& p = g_players[slot];
  int mode = p.pad_mode;
  if (sio_pad_on_multitap(slot) && !sio_get_multitap_analog())
    mode = PAD_MODE_DIGITAL;
  else if (p.kind == PLAYER_KIND_KEYBOARD)
    mode = PAD_MODE_DIGITAL;
  const PadPolicy& policy = g_mod_controller_policy[slot];
  // With a policy its initial mode is presented at first; the sampler asks the callback later and
  // requests the type it picks.
  const int presented = policy.callback ? policy.initial_mode : mode;
  sio_set_pad_connected(slot, p.kind != PLAYER_KIND_NONE ? 1 : 0);
  sio_set_pad_analog(slot, presented == PAD_MODE_ANALOG ? 1 : 0, 0x80, 0x80, 0x80, 0x80);
  sio_set_pad_config_capable(slot, policy.callback ? policy.config_capable : (mode != PAD_MODE_DIGITAL ? 1 : 0));
}

}  // namespace

void close_player(PlayerInput* p) {
  if (!p) return;
  if (p->controller) {
    // The rumble must be stopped while the handle is still valid, hence before the close.
    if (p->rumble[0] || p->rumble[1]) SDL_GameControllerRumble(p->controller, 0, 0, 0);
    SDL_GameControllerClose(p->controller);
    p->controller = nullptr;
    p->instance_id = -1;
  }
  std::memset(p->rumble, 0, sizeof p->rumble);
}

void refresh_player_devices() {
  // Player 1 goes first and so has first pick when both players need a controller.
  update_player(g_players[0], g_players[1]);
  if (psx_netplay_active()) {
    update_player(g_players[1], g_players[0]);
    return;
  }
  push_capabilities(0);
  update_player(g_players[1], g_players[0]);
  push_capabilities(1);
}

int hotkey_pad_binding_down(int code) {
  SDL_GameController* c = g_players[0].controller;
  if (!c || code == 0) return 0;
  // Mask chords return before the Back test below, so they need Back only if its bit is set: 2040
  // - 1000 = 1040 = 1024 + 16, bits 10 and 4.
  if (code >= 1000) {
    // Bits above 20 name no button; a mask of only those is no chord.
    const uint32_t mask = uint32_t(code - 1000) & kChordButtonMask;
    if (mask == 0) return 0;
    for (int b = 0; b <= 20; b++)
      if ((mask & (1u << b)) && !SDL_GameControllerGetButton(c, SDL_GameControllerButton(b))) return 0;
    return 1;
  }
  if (!SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_BACK)) return 0;
  if (code >= 1 && code <= 21) return SDL_GameControllerGetButton(c, SDL_GameControllerButton(code - 1)) ? 1 : 0;
  if (code >= 100 && code <= 111) {
    // Code 103 gives 103 / 2 - 50 = 1, the left Y axis, and being odd needs a value above 16000;
    // 102 is the same axis below -16000.
    const int16_t v = SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(code / 2 - 50));
    return (code & 1) ? (v > kChordAxisThreshold ? 1 : 0) : (v < -kChordAxisThreshold ? 1 : 0);
  }
  return 0;
}

void player_input_configure(PlayerInput* p, const std::string& device, int pad_mode) {
  if (!p) return;
  const std::string trimmed = trim_copy(device);
  std::string lower = trimmed;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::memset(p->guid, 0, sizeof p->guid);
  p->pad_mode = pad_mode;
  if (lower.empty() || lower == "none") {
    p->kind = PLAYER_KIND_NONE;
  } else if (lower == "keyboard") {
    p->kind = PLAYER_KIND_KEYBOARD;
  } else if (lower == "auto" || lower == "gamepad" || lower == "controller") {
    p->kind = PLAYER_KIND_CONTROLLER;
  } else {
    p->kind = PLAYER_KIND_CONTROLLER;
    // Copying at most 39 bytes into the zeroed array keeps the terminating zero that strcmp relies
    // on.
    std::memcpy(p->guid, trimmed.data(), std::min(trimmed.size(), sizeof p->guid - 1));
  }
}

int32_t player_deadzone_setting(int64_t own, int64_t general) {
  // Zero counts as a setting, so own = 0 hides the general value; player_threshold then falls back
  // to controller_deadzone.
  int64_t v = own >= 0 ? own : general >= 0 ? general : 3277;
  return int32_t(std::min<int64_t>(v, 32767));
}

int32_t pad_chord_setting(int64_t value, int32_t fallback) {
  // 1000 itself is refused because its mask would be empty.
  if (value == 0 || (value >= 1 && value <= 21) || (value >= 100 && value <= 111) ||
      (value > 1000 && value <= INT32_MAX))
    return int32_t(value);
  return fallback;
}
