// The GPU's register ports as the memory bus routes them, and the GPU-core
// services other subsystems call.
//
// Least form until the GPU core is built: no command is executed, GPUREAD
// reads 0 and GPUSTAT reads the status of an idle GPU after reset (display
// off, ready for commands and DMA); the display is described as off. The
// vblank tick raises interrupt 0 and runs the registered vblank callback
// (the host loop's presenter); no present is ever deferred.
#pragma once
#include <cstdint>

// GPUREAD (word reads of 0x1F801810).
uint32_t gpu_read_gpuread();
// GPUSTAT (word reads of 0x1F801814).
uint32_t gpu_read_gpustat();
// GP0 command port (word stores to 0x1F801810).
void gpu_write_gp0(uint32_t word);
// GP1 control port (word stores to 0x1F801814).
void gpu_write_gp1(uint32_t word);
// Guest address the next GP0 word comes from; -1 means unknown.
void gpu_set_gp0_source(int32_t addr);

// Whether the GP0 primitive now being executed belongs to the backdrop, for
// the renderers' wide-surface stretch: 0 no, 1 stretched across the margins,
// 2 stretched at its edges only.
int psx_ws_prim_in_backdrop();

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

// The GPU's per-vblank work, called once per raised vblank by the interrupt
// controller; the vblank callback runs synchronously inside it.
void gpu_vblank_tick();
// Stores the vblank callback (null allowed).
void gpu_set_vblank_callback(void (*callback)());
// Drops a pending deferred present; called when interrupt state is
// resynchronised after a restore.
void gpu_vblank_clear_deferred_present();
