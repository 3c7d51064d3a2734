// Keyboard and mouse bindings of the emulated pads (keybinds.ini).
//
// Each of five player slots binds the 24 pad inputs (16 buttons, then the
// four directions of each stick) to a primary and an optional second
// binding. A binding value is 0 (unbound), 1..511 (an SDL scan code) or
// 513..517 (mouse button 1..5: left, middle, right, first and second extra).
//
// keybinds.ini: "[playerN]" sections (N = 1..5) holding "name = b1[, b2]"
// lines with SDL scan-code names, "Mouse1".."Mouse5" or "None". Loaded once
// from input.ini's loader; written with the defaults when missing.
#pragma once
#include <cstdint>
#include <string>

constexpr int PSX_KEYBINDS_PLAYERS = 5;
constexpr int PSX_KEYBINDS_BUTTONS = 24;
constexpr int32_t PSX_KEYBINDS_MOUSE_BASE = 512;  // 513..517 = mouse buttons 1..5

using PsxKeybindRow = int32_t[PSX_KEYBINDS_BUTTONS];

// Derives the path of keybinds.ini from `program_path` (see derive_ini_path),
// loads it, or writes the default file when there is none. Prints
// "[Keybinds] Loaded <path>" or "[Keybinds] Wrote <path>" on stdout.
void psx_keybinds_init(const char* program_path);

// Active-low pad word (low 16 bits) of `player` (1..5) from the 16 button
// inputs; 0xFFFF for a null keyboard state or a player outside 1..5.
// `keys` is indexed by SDL scan code (SDL_GetKeyboardState).
int psx_keybinds_pad_word(const uint8_t* keys, int player);

// For each held stick direction sets its byte in `sticks` (left X, left Y,
// right X, right Y): 0x00 for left/up, 0xFF for right/down (right/down win
// when both are held). Bytes of released directions are left as they are.
void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t sticks[4]);

// 1 while up, down, left or right of `player` is held, else 0.
int psx_keybinds_dpad_active(const uint8_t* keys, int player);

// Accessors for a rebinding front end.
const PsxKeybindRow* psx_keybinds_get();  // the five primary rows
int psx_keybinds_button_count();         // 24
const char* psx_keybinds_button_name(int index);   // "?" outside 0..23
const char* psx_keybinds_button_label(int index);  // "?" outside 0..23
int psx_keybinds_get_button(int player, int index);  // 0 for bad arguments
void psx_keybinds_set_button(int player, int index, int value);  // bad arguments ignored
// The second bindings; a player outside 1..5 addresses player 1's row.
int psx_keybinds_get_button_alt(int player, int index);
void psx_keybinds_set_button_alt(int player, int index, int value);
// Primary row back to the defaults, second row cleared (1..5 only).
void psx_keybinds_reset_player(int player);
// Writes all five slots to the derived path ("keybinds.ini" in the current
// directory before psx_keybinds_init). Returns true when the file was
// written, and then prints "[Keybinds] Wrote <path>".
bool psx_keybinds_save();

// keybinds.ini's path for a program path or directory: beside a file name
// that has a '.', inside a path that ends with a separator or whose last
// part has no '.', "keybinds.ini" for a null or empty path.
std::string derive_ini_path(const char* program_path);

// Binding value of a key or mouse-button name: SDL's scan-code names first,
// then aliases (enter, lshift, esc, mouse1, lmb, "mouse right", ...); 0 for
// "None", empty or unknown text.
int name_to_scancode(const char* text);

// Tests replace the mouse-button query (SDL_GetMouseState's button mask);
// null restores SDL's.
void psx_keybinds_set_mouse_buttons_source_for_test(uint32_t (*source)());
