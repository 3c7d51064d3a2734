// The save-state menu's modal loop and the rewind overlay's loop. While
// either is open the per-vblank callback stays in its loop (guest frozen,
// one pass about every 8 ms): input goes to the menu or the rewind strip,
// the held frame is re-presented and the watchdog fed. After each loop, and
// before a load, the input guard keeps menu buttons from the game.
//
// Main thread only.
#pragma once
#include <cstdint>

constexpr int kSaveStateMenuRepeatMs = 160;  // gamepad auto-repeat of a held direction

extern int32_t savestate_menu_open;
extern int32_t savestate_menu_slot;      // 0..11, shown as 1..12
extern int32_t savestate_menu_open_key;  // key that opened the menu, ignored until released; 0 none
// The pad chord that opened the menu must be released before it closes it.
extern int32_t savestate_menu_ignore_toggle_release;

// Opens the menu on the selected slot (key_code 0: opened by the chord).
void savestate_menu_open_with(int key_code);
// Closes it; with message, pushes "Save states closed".
void savestate_menu_close(bool message);

// Saves into (save 1) or loads from (0) the selected slot; returns 1 when
// the request was accepted (the menu then closes without a message).
int savestate_menu_submit(int save);

// Runs passes while the menu is open, then arms the input guard.
void savestate_menu_run_loop();
// One pass: events, gamepad, chord, auto-repeat, re-present, 8 ms wait.
void savestate_menu_loop_pass();
// Runs passes while the rewind interface reports its overlay open, then
// arms the input guard.
void rewind_input_run_loop();
void rewind_input_loop_pass();

// The input guard: now + 90 ms and now + 700 ms.
void savestate_input_guard_arm();

// Tests: the tick source (null: SDL_GetTicks); forgets the pad memory.
void savestate_menu_set_ticks_source_for_test(uint32_t (*source)());
