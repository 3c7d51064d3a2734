// In-game text translation.
//
// Least form until the translation tables are built: no VRAM patches are
// ever loaded, so an upload is left as it is.
#pragma once

// Called after every finished CPU-to-VRAM upload with its rectangle; may
// patch the uploaded pixels with translated ones.
void text_xlate_vram_upload(int x, int y, int w, int h);
