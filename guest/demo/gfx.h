/* Drawing: two framebuffers, an ordering table per frame built in RAM,
   cleared by DMA channel 6 and sent to the GPU by DMA channel 2 in
   linked-list mode; packets from a pool per frame; textures in VRAM. */
#ifndef DEMO_GFX_H
#define DEMO_GFX_H

#include "../lib/types.h"

#define SCREEN_W 320
#define SCREEN_H 240
#define OT_LEN 256
#define OT_FAR (OT_LEN - 1) /* the frame set-up and clear, drawn first */
#define OT_BACKDROP (OT_LEN - 2)
#define OT_GROUND (OT_LEN - 3)

/* VRAM layout: framebuffers at (0, 0) and (0, 240); textures to the right. */
#define TEX_FONT_X 640  /* page 10: 4-bit font, 128x32 texels */
#define TEX_CUBE_X 704  /* page 11: 4-bit cube texture, 64x64 */
#define TEX_SHIP_U 64   /* page 11 at u 64: 4-bit 16x16 sprite */
#define TEX_ORB_X 768   /* page 12: 8-bit 16x16 sprite */
#define TILE_X 832      /* 16x16 tile copied to the screen each frame */
#define CLUT_X 640
#define CLUT_FONT_Y 480
#define CLUT_CUBE_Y 481
#define CLUT_SHIP_Y 482
#define CLUT_ORB_Y 483

#define RGB(r, g, b) ((u32)(b) << 16 | (u32)(g) << 8 | (u32)(r))
#define XY(x, y) ((u32)((y) & 0xFFFF) << 16 | (u32)((x) & 0xFFFF))
/* Texture page word for E1 or a polygon's second texture word. */
#define TPAGE(x, y, colors, semi) ((u32)((x) / 64) | (u32)((y) / 256) << 4 | (u32)(semi) << 5 | (u32)(colors) << 7)
#define CLUT(x, y) ((u32)((x) / 16) | (u32)(y) << 6)

void gfx_init(void);
void gfx_upload(u32 x, u32 y, u32 w, u32 h, const u16 *pixels);
/* The same through DMA channel 2 in blocks of 16 words: w x h must be a
   multiple of 32 pixels. */
void gfx_upload_dma(u32 x, u32 y, u32 w, u32 h, const u32 *words);
/* A VRAM fill at once, outside any list. */
void gfx_fill(u32 color, u32 x, u32 y, u32 w, u32 h);
/* Waits for the previous frame's list, clears this frame's ordering table
   and adds the set-up packet (drawing area, offset, a VRAM fill). */
void gfx_begin_frame(u32 clear_color);
/* A packet of `words` words after its tag, linked into slot `z` (0 is
   drawn last). Returns the first word after the tag; 0 when the pool is
   full. */
u32 *gfx_packet(u32 z, u32 words);
/* While on, packets come from the HUD's pool (wide.S) instead of the
   frame's: the widescreen configuration tells HUD packets by address. */
void gfx_hud(int on);
/* Starts the ordering table on DMA channel 2. */
void gfx_end_frame(void);
/* Waits for the list to finish and for a vblank (through the kernel's
   event), then shows the frame just drawn. */
void gfx_show(u32 vblank_event);
/* The VRAM row of the framebuffer being drawn. */
u32 gfx_draw_y(void);
/* Text in 8x8 cells (scale 1) or as 16x16 quads (scale 2), tinted. */
void gfx_text(u32 z, s32 x, s32 y, const char *s, u32 color, u32 scale);

#endif
