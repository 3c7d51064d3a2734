// Overlay capture hooks around CD-ROM DMA.
//
// Least form until native overlays are built: nothing is captured.
#pragma once
#include <cstdint>

#include "overlay/overlay_autocompile.h"

// Before a CD-ROM DMA overwrites RAM [addr, addr + len).
void overlay_capture_before_dma(uint32_t addr, uint32_t len);
// After a CD-ROM DMA filled RAM [addr, addr + len); bytes is the host copy.
void overlay_capture_on_dma(uint32_t addr, uint32_t len, const uint8_t* bytes);
// The autocapture step, once per vblank.
void overlay_autocapture_tick();

// Shutdown of the overlay services: the autocompile job stops
// (autocompile_shutdown, overlay_autocompile.h), the autocapture stops,
// pending capture writes finish, the capture store is written. Least form of
// the capture's part: nothing was started, so nothing happens.
void overlay_autocapture_shutdown();
void overlay_capture_wait_pending();
void overlay_capture_write_json();

// Arms the guard of the game executable's text image (the executable's path,
// its load address and the mounted disc). Least form: no guard is armed.
void arm_text_image_guard(const char* exe_path, uint32_t load_address, const char* disc_path);
