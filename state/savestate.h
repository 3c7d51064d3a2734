// Save states as the execution core sees them.
//
// Least form until save states are built: no save or load is ever staged, so
// the safe-point poll does nothing.
#pragma once
#include <cstdint>

struct CPUState;

// Performs a staged save or load at a safe point whose resume pc is pc.
void savestate_poll(CPUState* ctx, uint32_t pc);

// The save-state menu's drawing state: open flag and slot (clamped to
// 0..11). Least form: the state is kept, no image is drawn.
void psx_savestate_menu_set_state(int open, int slot);
// 1 while the menu is open.
int psx_savestate_menu_needs_present();
// The menu image: 0 with null pixels and zero size while none exists.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);

// Start-up configuration of the save states. Least form: nothing is kept and
// no load is ever staged.
// The disc number (1-based) save states are scoped to; 0 for a one-disc game.
void savestate_set_disc_scope(int disc);
// The writable-state directory, the BIOS checksum, the game's entry pc, the
// BIOS token ("openbios" or "scph1001") and the shipped image's word sum.
void savestate_configure(const char* dir, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t bundled_wordsum);
// Stages a load of `slot` (0..11); 1 when accepted. Least form: never.
int savestate_request_load(int slot);
