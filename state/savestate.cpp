// Save states. Least form: see state/savestate.h.
#include "state/savestate.h"

void savestate_poll(CPUState*, uint32_t) {}

namespace {
int s_menu_open = 0;
int s_menu_slot = 0;
}  // namespace

void psx_savestate_menu_set_state(int open, int slot) {
  s_menu_open = open ? 1 : 0;
  s_menu_slot = slot < 0 ? 0 : slot > 11 ? 11 : slot;
}

int psx_savestate_menu_needs_present() { return s_menu_open; }

int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  return 0;
}

void savestate_set_disc_scope(int) {}
void savestate_configure(const char*, uint32_t, uint32_t, const char*, uint32_t) {}
int savestate_request_load(int) { return 0; }
