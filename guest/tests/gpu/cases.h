/* Inputs of the GPU test program (colours, texture words), shared with
   expected.h, which computes the pixels the program reads back. */
#ifndef KV_GPU_CASES_H
#define KV_GPU_CASES_H

#include "../../lib/types.h"

/* 24-bit command colour 0xBBGGRR and its 15-bit VRAM form. */
#define GPU_RGB(r, g, b) ((u32)(b) << 16 | (u32)(g) << 8 | (u32)(r))
#define GPU_TO15(c) ((u16)((((c) >> 3) & 0x1F) | (((c) >> 11) & 0x1F) << 5 | (((c) >> 19) & 0x1F) << 10))
/* A 15-bit pixel from 5-bit channels. */
#define GPU_PIX(r, g, b) ((u16)((r) | (g) << 5 | (b) << 10))

#define GPU_BG    GPU_RGB(0x40, 0x80, 0xC0) /* the backdrop fill */
#define GPU_FILL1 GPU_RGB(0xF8, 0x00, 0x00)
#define GPU_FILL2 GPU_RGB(0x00, 0xF8, 0x00)
#define GPU_C_RECT GPU_RGB(0x10, 0x20, 0x30)
#define GPU_C_SMALL GPU_RGB(0xF8, 0xF8, 0x08)
#define GPU_C_OFFSET GPU_RGB(0x08, 0xF8, 0xF8)
#define GPU_C_AREA GPU_RGB(0xA0, 0x50, 0x28)
#define GPU_C_MASK1 GPU_RGB(0x18, 0x30, 0x48)
#define GPU_C_MASK2 GPU_RGB(0x60, 0x78, 0x90)
#define GPU_C_UPLOAD_FILL GPU_RGB(0x28, 0x28, 0x28)
#define GPU_C_TRI GPU_RGB(0xD0, 0x10, 0x70)
#define GPU_C_GOURAUD GPU_RGB(0x30, 0xB0, 0x50)
#define GPU_C_QUAD GPU_RGB(0x88, 0x48, 0xE8)
#define GPU_C_SHADED_QUAD GPU_RGB(0x58, 0xC8, 0x38)
#define GPU_C_TEXFILL GPU_RGB(0xB8, 0x98, 0x78)
#define GPU_C_LINE GPU_RGB(0xF0, 0xF0, 0xF0)
#define GPU_C_POLY GPU_RGB(0x20, 0xE0, 0x20)
#define GPU_C_SLINE GPU_RGB(0xE0, 0x20, 0xE0)

/* Semi-transparency: backdrop 16 and front 8 in every 5-bit channel, so
   every mode's result is exact. */
#define GPU_SEMI_BACK GPU_RGB(0x80, 0x80, 0x80)
#define GPU_SEMI_FRONT GPU_RGB(0x40, 0x40, 0x40)

/* Pixels uploaded by CPU-to-VRAM (a 3x1 rectangle: two words, the upper
   half of the second ignored). */
static const u16 gpu_upload[4] = {0x1234, 0x2345, 0x3456, 0x7FFF};

/* 4-bit texture: 8x2 texels, indices 0-15 in order, at VRAM (640, 256)
   (texture page x 10, y 1); its CLUT at (768, 480). Index 0 maps to the
   transparent colour 0. */
#define GPU_TEX4_X 640
#define GPU_TEX4_Y 256
#define GPU_CLUT4_X 768
#define GPU_CLUT4_Y 480
static inline u16 gpu_clut4(u32 i) { return i ? GPU_PIX(i, i * 2 % 32, 31 - i) : 0; }

/* 8-bit texture: four texels at (704, 256) (page x 11), indices below;
   the CLUT of 256 entries at (768, 481). */
#define GPU_TEX8_X 704
#define GPU_CLUT8_X 768
#define GPU_CLUT8_Y 481
static const u8 gpu_tex8[4] = {0x00, 0x01, 0x80, 0xFF};
static inline u16 gpu_clut8(u32 i) { return i ? GPU_PIX(i & 31, (i >> 3) & 31, 31) : 0; }

/* 15-bit texture: two texels at (832, 256) (page x 13). */
#define GPU_TEX15_X 832
static const u16 gpu_tex15[2] = {0x7C1F, 0x03E0};
/* Texture colour modulation by 0x404040: (texel * 0x40) >> 7 per channel. */
static inline u16 gpu_modulate(u16 t, u32 m) {
  u32 r = (t & 31) * m >> 7, g = ((t >> 5) & 31) * m >> 7, b = ((t >> 10) & 31) * m >> 7;
  return (u16)((r > 31 ? 31 : r) | (g > 31 ? 31 : g) << 5 | (b > 31 ? 31 : b) << 10);
}

#endif
