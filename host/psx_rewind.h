// The rewind interface: snapshot rewind with an overlay strip, configured at
// start-up, polled by the execution core and driven by the host loop.
//
// Rewind is not built: every operation is empty, reports the overlay closed
// and returns 0 or nothing.
#pragma once
#include <cstdint>

struct CPUState;

// Start-up configuration.
void psx_rewind_set_enabled(int enabled);
void psx_rewind_set_depth(int snapshots);
void psx_rewind_set_interval(int vblanks);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t game_entry_pc);
void psx_rewind_shutdown();

int psx_rewind_enabled();
int psx_rewind_is_open();
int psx_rewind_needs_present();
void psx_rewind_note_frame();
// Called by the interrupt poll point with the resume pc of the check.
void psx_rewind_poll(CPUState* ctx, uint32_t pc);
int psx_rewind_toggle();
int psx_rewind_cancel();
int psx_rewind_accept();
void psx_rewind_move(int step);
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint32_t now_ms);
void psx_rewind_present_tick(uint32_t now_ms);
// The strip image: 0 with null pixels and zero size.
int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height);
// Fraction of the strip slid in: 0.
float psx_rewind_slide();

// Rewind settings pushed by the start-up (depth 50 snapshots, one every 15
// vblanks).
extern int32_t g_rewind_enabled;
extern int32_t g_rewind_depth;
extern int32_t g_rewind_interval;
