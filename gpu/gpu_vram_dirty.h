// Rows of VRAM written since the last state capture.
//
// A 512-bit mask, one bit per VRAM line (2,048 bytes each), lets a capture
// copy only the lines that changed. Tracking starts off; while it is off every
// query reports all 512 rows dirty, so a capture copies the whole VRAM.
// Writers test g_psx_vram_dirty_tracking themselves before marking, so the
// per-pixel paths pay one load and a branch when tracking is off.
#pragma once
#include <cstdint>

// Tracking switch, read directly by writers before they mark a row.
extern int32_t g_psx_vram_dirty_tracking;

// Switches tracking on (everything dirty) or off (mask and all-dirty cleared).
void gpu_vram_dirty_set_tracking(int on);
int gpu_vram_dirty_tracking();

// Marks line row & 511. Does not test the switch: callers do.
void gpu_vram_dirty_mark_row_impl(uint32_t row);
// Marks rows (y + k) & 511 for k < count; count >= 512 marks all.
void gpu_vram_dirty_mark_rows(uint32_t y, uint32_t count);
// Marks the rows of a rectangle (x is unused); h >= 512 marks all.
void gpu_vram_dirty_mark_rect(int32_t x, uint32_t y, int32_t w, int32_t h);
void gpu_vram_dirty_mark_all();
// Starts the next capture interval (tracking on only).
void gpu_vram_dirty_clear();

int gpu_vram_dirty_any();
int gpu_vram_dirty_row_count();
// The eight mask words: row r is bit r % 64 of word r / 64.
const uint64_t* gpu_vram_dirty_mask();

// PSX_NET_VRAM_DIRTY_VERIFY: set, non-empty and not starting with '0'. Read
// once and cached.
int gpu_vram_dirty_verify_enabled();
