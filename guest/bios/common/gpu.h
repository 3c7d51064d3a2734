/* A few GPU helpers: display set-up, fills and shaded polygons through the
   GP0/GP1 ports (no DMA). Colours are 0xBBGGRR, positions in pixels. */
#ifndef BIOS_GPU_H
#define BIOS_GPU_H

#include "types.h"

#define GPU_WIDTH 320
#define GPU_HEIGHT 240

typedef struct {
  s32 x, y;
  u32 color;
} gpu_vertex;

/* Resets the GPU and shows a 320x240 15-bit NTSC picture from VRAM (0,0),
   with drawing limited to that picture. */
void gpu_display_init(void);
void gpu_fill(u32 color, u32 x, u32 y, u32 w, u32 h);
void gpu_shaded_triangle(const gpu_vertex v[3]);
void gpu_shaded_quad(const gpu_vertex v[4]);
/* The plain error screen: the display set up and filled with dark red. */
void gpu_error_screen(void);

#endif
