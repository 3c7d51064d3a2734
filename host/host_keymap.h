// Host hotkeys: eight host actions bound to keys with modifiers, read from
// the [KeyMap] section of config.ini ("Fullscreen = Alt+Return, Ctrl+F").
//
// Each action holds up to four bindings {SDL key code, SDL scan code,
// modifier groups}. Modifiers match by whole groups (either Shift, either
// Ctrl, either Alt) and exactly: Alt+Return does not fire while Ctrl is also
// held. Actions the file leaves unbound get their defaults.
#pragma once
#include <cstddef>
#include <cstdint>

enum HostKeymapAction : int {
  HOST_ACTION_FULLSCREEN = 0,
  HOST_ACTION_TURBO = 1,
  HOST_ACTION_VOLUME_UP = 2,
  HOST_ACTION_VOLUME_DOWN = 3,
  HOST_ACTION_DISPLAY_PERF = 4,
  HOST_ACTION_REWIND = 5,
  HOST_ACTION_SAVE_STATE_MENU = 6,
  HOST_ACTION_SCANLINES = 7,
};
constexpr int HOST_KEYMAP_ACTIONS = 8;
constexpr int HOST_KEYMAP_MAX_BINDINGS = 4;

// Modifier groups of a binding, in SDL's modifier bits.
constexpr int32_t HOST_KEYMAP_MOD_SHIFT = 0x0003;
constexpr int32_t HOST_KEYMAP_MOD_CTRL = 0x00C0;
constexpr int32_t HOST_KEYMAP_MOD_ALT = 0x0300;

// Clears every action, reads `path` (null or empty: no file) and gives the
// defaults to every action left without bindings. Unknown key names print
// "host_keymap: unknown key '<name>'" on stderr and are skipped.
void host_keymap_load(const char* path);
// Tests: every action without bindings, as before the first load.
void host_keymap_reset_for_test();

// 1 when a key event (SDL key code, scan code, SDL_GetModState-style
// modifiers) matches one of the action's bindings. A scan code <= 0 compares
// key codes only.
int host_keymap_match_event(int action, int32_t keycode, int32_t scancode, int32_t mods);

// The same test on key codes only.
int host_keymap_match(int action, int32_t keycode, int32_t mods);

// 1 while one of the action's bindings is held: its scan code is down in
// `keys` (SDL_GetKeyboardState, 512 entries) with matching modifiers.
int host_keymap_down(int action, const uint8_t* keys, int32_t mods);

// Label of the action's first binding ("Ctrl+Shift+F", "BSLH", "F7") in
// `buf`, cut to `size` and NUL-terminated; returns `buf` (an empty constant
// text for a null buffer or zero size).
const char* host_keymap_label(int action, char* buf, size_t size);
// Gives the save-state menu host_keymap_label (the start-up calls it).
void host_keymap_install_state_hooks();
