// In-game text translation.
//
// Least form until the translation tables are built: no VRAM patches are
// ever loaded, so an upload is left as it is.
#pragma once

// Called after every finished CPU-to-VRAM upload with its rectangle; may
// patch the uploaded pixels with translated ones.
void text_xlate_vram_upload(int x, int y, int w, int h);

#include <cstdint>

struct CPUState;

// Per-dispatch hook: may replace text records addressed by a0-a3 with their
// translations in RAM. Least form: no tables are loaded, so nothing changes.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t addr);
