// The save-state menu's image: a 640 x 480 panel of 0xAARRGGBB pixels with
// the title, three slot cards (thumbnail, save time) around the selected
// slot and the key legend. The host loop owns the navigation; this module
// only keeps the open flag, the selection and the panel, redrawn only when
// something changed.
//
// Main thread only.
#pragma once
#include <cstdint>

constexpr int SAVESTATE_MENU_W = 640;
constexpr int SAVESTATE_MENU_H = 480;

// Open flag and selected slot (clamped to 0..11); a change marks the panel
// for redrawing.
void psx_savestate_menu_set_state(int open, int slot);
// Marks the panel for redrawing (a slot file changed).
void psx_savestate_menu_note_slots_changed();
// 1 while the menu is open.
int psx_savestate_menu_needs_present();
// The panel while the menu is open (1), redrawn first when marked; closed:
// null, 0, 0 and 0. Out-pointers may be null.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);

// Installs the save-state menu's panel and the netplay query into the
// renderer's hook record (render/render_hooks.h). The start-up runs it
// before any present.
void psx_state_install_render_hooks();
