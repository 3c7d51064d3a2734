// The GPU core: GP0/GP1 ports, drawing and display state, VRAM and vblank.
//
// Least form until the core is built: the display description and the
// precision switches that the widescreen engine uses.
#pragma once
#include <cstdint>

// The displayed VRAM rectangle and how it is shown.
struct GpuDisplayInfo {
  int32_t display_x;        // first VRAM column shown
  int32_t display_y;        // first VRAM row shown
  int32_t width;            // shown width, a multiple of 4, 4..640
  int32_t height;           // lines of picture
  int32_t frame_height;     // output frame height
  int32_t top_pad;          // 24-bit: blank lines above the picture
  int32_t top_crop;         // 24-bit: lines cut off above the window
  int32_t screen_offset_y;  // picture centre below the standard window's centre
  int32_t depth24;          // 1: 24-bit colour
  int32_t disabled;         // 1: display off
};

// Fills the caller's record. Until the display registers exist the display
// is off: every field 0, disabled 1.
void gpu_get_display_info(GpuDisplayInfo* out);

// Perspective-correct texturing, and the PGXP switch derived from it, the
// GTE's geometry correction and precise NCLIP: PGXP is on while any of them
// is.
void gpu_texture_correction_set(int on);
int gpu_texture_correction_enabled();
// The same derivation without changing the texturing switch.
void gpu_pgxp_rederive_enable();
