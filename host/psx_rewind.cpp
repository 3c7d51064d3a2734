// Rewind interface: empty operations, see host/psx_rewind.h.
#include "host/psx_rewind.h"

int32_t g_rewind_enabled = 0;
int32_t g_rewind_depth = 50;
int32_t g_rewind_interval = 15;

void psx_rewind_set_enabled(int) {}
void psx_rewind_set_depth(int) {}
void psx_rewind_set_interval(int) {}
void psx_rewind_configure(uint32_t, uint32_t) {}
void psx_rewind_shutdown() {}
int psx_rewind_enabled() { return 0; }
int psx_rewind_is_open() { return 0; }
int psx_rewind_needs_present() { return 0; }
void psx_rewind_note_frame() {}
void psx_rewind_poll(CPUState*, uint32_t) {}
int psx_rewind_toggle() { return 0; }
int psx_rewind_cancel() { return 0; }
int psx_rewind_accept() { return 0; }
void psx_rewind_move(int) {}
void psx_rewind_nav_held(int, int, int, int, uint32_t) {}
void psx_rewind_present_tick(uint32_t) {}

int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  return 0;
}

float psx_rewind_slide() { return 0.0f; }
