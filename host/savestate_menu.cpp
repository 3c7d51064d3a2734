/*
 * Two modal loops, one for the save-state menu and one for the rewind overlay, that drain SDL
 * events, read input devices by polling and finish each pass in pause_tick. A menu pass handles
 * keys first and the pad second. Both act through set_slot, savestate_menu_submit and
 * savestate_menu_close, and clearing savestate_menu_open is what ends the loop. Slot and open
 * changes are mirrored to the display through psx_savestate_menu_set_state. A rewind pass instead
 * folds keyboard, pad word and raw controller into four held flags for psx_rewind_nav_held.
 */
#include "host/savestate_menu.h"

#include <SDL.h>

#include <cstdio>

#include "core/starvation_ring.h"
#include "host/host_hooks.h"
#include "host/host_keymap.h"
#include "host/host_loop.h"
#include "host/host_osd.h"
#include "host/host_present.h"
#include "host/keybinds.h"
#include "host/pad_sampling.h"
#include "host/player_devices.h"
#include "host/psx_rewind.h"
#include "state/crash_trace.h"
#include "state/freeze_watchdog.h"
#include "state/psx_netplay.h"
#include "state/savestate.h"

int32_t savestate_menu_open = 0;
int32_t savestate_menu_slot = 0;
int32_t savestate_menu_open_key = 0;
int32_t savestate_menu_ignore_toggle_release = 0;

namespace {

// About half of SDL's axis range of -32768 to 32767, so a slightly off-centre stick does not
// navigate.
constexpr int kStickThreshold = 16000;

// Gamepad navigation memory: edges and the auto-repeat of a held direction.
int prev_toggle = 0;
int prev_load = 0;
int prev_save = 0;
int prev_cancel = 0;
int held_dir = 0;
uint32_t last_step_ms = 0;

uint32_t (*s_ticks_source)() = nullptr;
uint32_t ticks_now() { return s_ticks_source ? s_ticks_source() : SDL_GetTicks(); }

// Wraps in both directions. C++ % keeps the sign of the dividend, so with 12 slots a step left
// from 0 gives -1, then -1 + 12 = 11, while 12 gives 0.
void set_slot(int slot) {
  savestate_menu_slot = ((slot % SAVESTATE_SLOTS) + SAVESTATE_SLOTS) % SAVESTATE_SLOTS;
  psx_savestate_menu_set_state(savestate_menu_open, savestate_menu_slot);
}

const char kHostOnly[] = "Save states are host-only in netplay";

// A window close inside a modal loop ends the program (no netplay teardown).
[[noreturn]] void quit_from_loop() {
  psx_crash_trace_set_exit_origin("sdl_window_close");
  host_hook_shutdown_runtime();
  host_exit_process(0);
}

// The events both loops share; false for any other event.
bool shared_event(const SDL_Event& ev) {
  // Does not return, so no later event of the same poll is handled after a window close.
  if (ev.type == SDL_QUIT) quit_from_loop();
  return host_loop_hotplug_event(ev);
}

// Keys 1-9, 0, minus and equals pick slots 0-11; -1 for any other key.
int slot_key(int sym) {
  // SDLK_1 to SDLK_9 are consecutive codes, so the 5 key gives index 4, the slot shown as 5.
  if (sym >= SDLK_1 && sym <= SDLK_9) return sym - SDLK_1;
  if (sym == SDLK_0) return 9;
  if (sym == SDLK_MINUS) return 10;
  if (sym == SDLK_EQUALS) return 11;
  return -1;
}

void menu_key_down(const SDL_KeyboardEvent& key) {
  const int sym = key.keysym.sym;
  // One poll may deliver several presses. Once the first has closed the menu, the rest must not
  // save, load or move the slot.
  if (key.repeat || !savestate_menu_open) return;
  // The press that opened the menu also matches the toggle binding below and would close it at
  // once. The key works again after its SDL_KEYUP has cleared savestate_menu_open_key.
  if (savestate_menu_open_key != 0 && sym == savestate_menu_open_key) return;
  // Slot keys are tested before the key map, so a digit bound to the menu action picks a slot
  // while the menu is open.
  if (const int s = slot_key(sym); s >= 0) {
    set_slot(s);
    return;
  }
  if (host_keymap_match_event(HOST_ACTION_SAVE_STATE_MENU, sym, key.keysym.scancode, key.keysym.mod) ||
      sym == SDLK_ESCAPE || sym == SDLK_BACKSPACE) {
    savestate_menu_close(true);
    return;
  }
  switch (sym) {
    case SDLK_LEFT:
    case SDLK_UP:
      set_slot(savestate_menu_slot - 1);
      break;
    case SDLK_RIGHT:
    case SDLK_DOWN:
      set_slot(savestate_menu_slot + 1);
      break;
    case SDLK_RETURN:
    case SDLK_SPACE:
      // Shift with Return or Space saves; without Shift they load.
      savestate_menu_submit((key.keysym.mod & KMOD_SHIFT) ? 1 : 0);
      break;
    case SDLK_l:
      savestate_menu_submit(0);
      break;
    case SDLK_s:
      savestate_menu_submit(1);
      break;
    default:
      break;
  }
}

// Only the horizontal stick axis navigates, and a reading of exactly the limit does not count.
bool axis_below(SDL_GameController* c, int limit) {
  return SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX) < -limit;
}
bool axis_above(SDL_GameController* c, int limit) {
  return SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX) > limit;
}
bool button(SDL_GameController* c, SDL_GameControllerButton b) { return SDL_GameControllerGetButton(c, b) != 0; }

// A stop signal ends the program from inside either loop too: the guest is
// frozen here, so the per-vblank callback would never see it.
void pause_tick() {
  host_honour_stop_request();
  rewind_pause_present();
  // The guest makes no progress in here, so both heartbeats have to be given on every pass or the
  // pause could be taken for a hang.
  starvation_watchdog_heartbeat();
  freeze_heartbeat_note_modal_pass();
  SDL_Delay(8);
}

}  // namespace

void savestate_input_guard_arm() {
  // One clock reading serves both limits, which keeps them exactly 610 ms apart.
  const uint32_t now = ticks_now();
  g_savestate_input_guard_min_until = now + 90;
  g_savestate_input_guard_max_until = now + 700;
}

void savestate_menu_open_with(int key_code) {
  savestate_menu_open = 1;
  savestate_menu_open_key = key_code;
  // Set for an opening by key too. With the chord up, the first pass clears it again.
  savestate_menu_ignore_toggle_release = 1;
  psx_savestate_menu_set_state(1, savestate_menu_slot);
}

void savestate_menu_close(bool message) {
  savestate_menu_open = 0;
  psx_savestate_menu_set_state(0, savestate_menu_slot);
  if (message) host_osd_push("Save states closed", 800);
}

// A refused request returns 0 and leaves the menu open, so the player can pick another slot. The
// menu may also be closed when this is called.
int savestate_menu_submit(int save) {
  const int slot = savestate_menu_slot;
  const bool netplay = psx_netplay_active() != 0;
  // A netplay client is turned away before either branch, for saving and loading alike.
  if (netplay && !psx_netplay_is_host()) {
    host_osd_push(kHostOnly, 1500);
    return 0;
  }
  int accepted = 0;
  if (save) {
    accepted = netplay ? psx_netplay_request_save(slot) : savestate_request_save(slot);
  } else {
    if (!savestate_slot_exists(slot)) {
      char text[32];
      std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
      host_osd_push(text, 1200);
      return 0;
    }
    // Armed ahead of the request, and it stays armed if the request is refused. When the menu loop
    // ends it arms the guard again with later limits.
    savestate_input_guard_arm();
    accepted = netplay ? psx_netplay_request_load(slot) : savestate_request_load(slot);
  }
  if (accepted && savestate_menu_open) savestate_menu_close(false);
  return accepted ? 1 : 0;
}

void savestate_menu_loop_pass() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    // Quit and hotplug go first, so a controller change is dealt with before the pad is read
    // below.
    if (shared_event(ev)) continue;
    if (ev.type == SDL_KEYUP && savestate_menu_open_key != 0 && ev.key.keysym.sym == savestate_menu_open_key) {
      savestate_menu_open_key = 0;
    } else if (ev.type == SDL_KEYDOWN) {
      menu_key_down(ev.key);
    }
  }

  // Only player 1's controller navigates. Without one, every pad flag below is false and the
  // keyboard still works.
  SDL_GameController* pad = g_players[0].controller;
  const bool left = pad && (button(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT) || button(pad, SDL_CONTROLLER_BUTTON_DPAD_UP) ||
                            axis_below(pad, kStickThreshold));
  const bool right = pad && (button(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) ||
                             button(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN) || axis_above(pad, kStickThreshold));
  const int load = pad && button(pad, SDL_CONTROLLER_BUTTON_A) ? 1 : 0;
  const int save = pad && button(pad, SDL_CONTROLLER_BUTTON_X) ? 1 : 0;
  int cancel = pad && button(pad, SDL_CONTROLLER_BUTTON_B) ? 1 : 0;

  const int chord = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu) ? 1 : 0;
  // With the opening chord still held, nothing happens; the first pass with it up clears the flag;
  // the next press is a fresh edge and counts as cancel.
  if (savestate_menu_ignore_toggle_release) {
    if (!chord) savestate_menu_ignore_toggle_release = 0;
  } else if (chord && !prev_toggle) {
    cancel = 1;
  }
  prev_toggle = chord;

  // Each action needs a rising edge, so a held button acts once. The open test is repeated because
  // an accepted load closes the menu, and a save pressed in the same pass must then be skipped.
  if (savestate_menu_open && load && !prev_load) savestate_menu_submit(0);
  if (savestate_menu_open && save && !prev_save) savestate_menu_submit(1);
  if (savestate_menu_open && cancel && !prev_cancel) savestate_menu_close(true);
  prev_load = load;
  prev_save = save;
  prev_cancel = cancel;

  if (savestate_menu_open) {
    // Right wins when both directions are held.
    const int dir = right ? 1 : left ? -1 : 0;
    if (dir == 0) {
      // Forgetting the direction on release makes the next press step at once instead of waiting
      // for the repeat time.
      held_dir = 0;
    } else {
      const uint32_t now = ticks_now();
      // A new direction steps immediately, then every 160 ms: a step at 1000 is followed by one at
      // 1160 or the first pass after it. The unsigned difference survives the tick counter
      // wrapping: 0x90 - 0xFFFFFFF0 is 160.
      if (dir != held_dir || now - last_step_ms >= uint32_t(kSaveStateMenuRepeatMs)) {
        set_slot(savestate_menu_slot + dir);
        held_dir = dir;
        last_step_ms = now;
      }
    }
  }
  pause_tick();
}

void savestate_menu_run_loop() {
  // Without this return, a call with the menu closed would arm the guard and hold back game input
  // for nothing.
  if (!savestate_menu_open) return;
  while (savestate_menu_open) savestate_menu_loop_pass();
  savestate_input_guard_arm();
}

void rewind_input_loop_pass() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (shared_event(ev)) continue;
    // Key repeats are dropped, since a held key would otherwise toggle the overlay again and
    // again.
    if (ev.type == SDL_KEYDOWN && !ev.key.repeat &&
        host_keymap_match_event(HOST_ACTION_REWIND, ev.key.keysym.sym, ev.key.keysym.scancode, ev.key.keysym.mod)) {
      psx_rewind_toggle();
    }
  }
  const uint8_t* keys = pad_sampling_keyboard_state();
  // The keyboard state may be null, which reads as no key held.
  auto key = [keys](SDL_Scancode s) { return keys && keys[s] != 0; };
  bool left = key(SDL_SCANCODE_LEFT);
  bool right = key(SDL_SCANCODE_RIGHT);
  bool accept = key(SDL_SCANCODE_RETURN) || key(SDL_SCANCODE_SPACE) || key(SDL_SCANCODE_Z) || key(SDL_SCANCODE_A);
  bool cancel = key(SDL_SCANCODE_ESCAPE) || key(SDL_SCANCODE_BACKSPACE) || key(SDL_SCANCODE_X) || key(SDL_SCANCODE_B);

  // Player 1's pad word (active low) from its own device.
  const PlayerInput& p1 = g_players[0];
  // All bits set means nothing pressed, the result when player 1 has no usable device.
  int word = 0xFFFF;
  if (p1.kind == PLAYER_KIND_KEYBOARD) {
    word = psx_keybinds_pad_word(keys, 1);
  } else if (p1.kind == PLAYER_KIND_CONTROLLER && p1.controller) {
    word = controller_pad_buttons(pad_sampling_player_mapping(p1), p1.controller, p1.pad_mode == 1,
                                  player_threshold(p1));
  }
  // A clear bit is a pressed button: 0xFF7F has bit 7 clear and so means left.
  auto held = [word](int bit) { return (word & (1 << bit)) == 0; };
  left = left || held(7);
  right = right || held(5);
  accept = accept || held(14);
  cancel = cancel || held(13) || held(0) || held(2);
  // The controller is also read directly, so these buttons navigate whatever the player's mapping
  // or device kind says.
  if (SDL_GameController* pad = p1.controller) {
    left = left || button(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT) || axis_below(pad, kStickThreshold);
    right = right || button(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || axis_above(pad, kStickThreshold);
    accept = accept || button(pad, SDL_CONTROLLER_BUTTON_A);
    cancel = cancel || button(pad, SDL_CONTROLLER_BUTTON_B) || button(pad, SDL_CONTROLLER_BUTTON_BACK) ||
             button(pad, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
  }
  // These are levels, not edges; the tick value goes along for timing.
  psx_rewind_nav_held(left, right, accept, cancel, ticks_now());
  pause_tick();
}

void rewind_input_run_loop() {
  if (!psx_rewind_is_open()) return;
  while (psx_rewind_is_open()) rewind_input_loop_pass();
  savestate_input_guard_arm();
}

// Clearing the step time with the pad memory keeps times from one clock from being compared with
// another's. The menu's open flag and slot stay as they are.
void savestate_menu_set_ticks_source_for_test(uint32_t (*source)()) {
  s_ticks_source = source;
  prev_toggle = prev_load = prev_save = prev_cancel = 0;
  held_dir = 0;
  last_step_ms = 0;
}
