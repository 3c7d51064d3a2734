/*
 * Drives the GPU by two routes: direct register writes for set-up and uploads, and a linked list
 * of packets that DMA sends for each frame. A frame runs gfx_begin_frame, then gfx_packet and
 * gfx_text calls, then gfx_end_frame and gfx_show. s_buf selects the framebuffer, ordering table
 * and pools together, and gfx_show flips it last. Register and event waits are bounded: a timeout
 * is counted in the status block and the code carries on.
 */
#include "gfx.h"

#include "../lib/hw.h"
#include "../lib/kcall.h"
#include "font.h"
#include "status.h"

#define STATUS ((volatile demo_status *)DEMO_STATUS_ADDR)
#define POOL_WORDS 12288
#define WAIT_POLLS 2000000u

static u32 s_ot[2][OT_LEN];
static u32 s_pool[2][POOL_WORDS];
static u32 s_used;
#define HUD_WORDS 1024
extern u32 demo_hud_pool[2][HUD_WORDS]; /* wide.S */
static u32 s_hud_used;
static int s_hud;
static u32 s_buf;          /* the framebuffer being drawn */
static int s_list_pending; /* a list went out and was not waited for */
static int s_display_on;

static void wait_gpu(void) {
  u32 i = 0;
  while (i < WAIT_POLLS && !(GPU_STAT & GPUSTAT_CMD_READY)) i++;
  if (i == WAIT_POLLS) STATUS->dma_timeouts++;
}

static void wait_dma(u32 ch) {
  u32 i = 0;
  while (i < WAIT_POLLS && (DMA_CHCR(ch) & CHCR_BUSY)) i++;
  if (i == WAIT_POLLS) STATUS->dma_timeouts++;
}

/* Does not wait for a pending list as gfx_upload_dma does, so call it while none is being sent;
   gfx_init runs it before the first. */
void gfx_upload(u32 x, u32 y, u32 w, u32 h, const u16 *pix) {
  wait_gpu();
  GPU_GP0 = 0x01000000; /* clear the texture cache */
  GPU_GP0 = 0xA0000000;
  GPU_GP0 = XY(x, y);
  GPU_GP0 = XY(w, h);
  u32 n = w * h;
  /* Two pixels go in a word, the first in the low half. An odd count pads the last word: 3 pixels
     make two words, the second with a zero upper half. */
  for (u32 i = 0; i < n; i += 2) GPU_GP0 = pix[i] | (i + 1 < n ? (u32)pix[i + 1] << 16 : 0);
}

static void fill_now(u32 color, u32 x, u32 y, u32 w, u32 h) {
  wait_gpu();
  GPU_GP0 = 0x02000000 | color;
  GPU_GP0 = XY(x, y);
  GPU_GP0 = XY(w, h);
}

static void wait_list(void);

void gfx_fill(u32 color, u32 x, u32 y, u32 w, u32 h) {
  /* Direct GP0 writes must not land among the words DMA is still sending. */
  wait_list();
  fill_now(color, x, y, w, h);
}

void gfx_upload_dma(u32 x, u32 y, u32 w, u32 h, const u32 *words) {
  wait_list();
  wait_gpu();
  GPU_GP0 = 0x01000000; /* clear the texture cache */
  GPU_GP0 = 0xA0000000;
  GPU_GP0 = XY(x, y);
  GPU_GP0 = XY(w, h);
  u32 n = w * h / 2;
  GPU_GP1 = 0x04000002;
  DMA_MADR(DMA_GPU) = (u32)words;
  /* Block size and block count: a 16x192 strip is 1536 words, so 96 blocks. A remainder below 16
     words would not be sent. */
  DMA_BCR(DMA_GPU) = 16 | (n / 16) << 16;
  DMA_CHCR(DMA_GPU) = 0x01000201; /* from RAM, blocks on request */
  wait_dma(DMA_GPU);
}

/* --- textures, made at start-up ------------------------------------------ */

static u16 s_tex[64 * 64 / 4 * 4]; /* scratch: up to 64x64 16-bit words */

static void make_font(void) {
  /* 16 glyphs a row, 4 rows: 128x32 texels, four to a halfword. */
  for (u32 i = 0; i < 32 * 32; i++) s_tex[i] = 0;
  for (u32 g = 0; g < FONT_GLYPHS; g++) {
    u32 gx = (g % 16) * 8, gy = (g / 16) * 8;
    for (u32 row = 0; row < 8; row++)
      for (u32 col = 0; col < 8; col++)
        if (font8x8[g][row] & (0x80 >> col)) {
          u32 u = gx + col, v = gy + row;
          /* Four texels share a halfword, the leftmost in the low bits. For 'A' (glyph 33, cell at
             8, 16), column 5 of row 0 is u 13, v 16: bit 4 of s_tex[515]. */
          s_tex[v * 32 + u / 4] |= (u16)(1u << (4 * (u % 4)));
        }
  }
  gfx_upload(TEX_FONT_X, 0, 32, 32, s_tex);
  static const u16 clut[16] = {0, 0x7FFF};
  gfx_upload(CLUT_X, CLUT_FONT_Y, 16, 1, clut);
}

static void make_cube_texture(void) {
  for (u32 v = 0; v < 64; v++)
    for (u32 u = 0; u < 64; u += 4) {
      u16 w = 0;
      for (u32 k = 0; k < 4; k++) {
        u32 x = u + k, idx;
        if (x < 2 || v < 2 || x > 61 || v > 61) idx = 3;
        else idx = ((x / 8) ^ (v / 8)) & 1 ? 1 : 2;
        w |= (u16)(idx << (4 * k));
      }
      s_tex[v * 16 + u / 4] = w;
    }
  gfx_upload(TEX_CUBE_X, 0, 16, 64, s_tex);
  static const u16 clut[16] = {0, 0x7FFF, 0x5EF7, 0x2D6B};
  gfx_upload(CLUT_X, CLUT_CUBE_Y, 16, 1, clut);
}

static void make_sprites(void) {
  /* A ship: a diamond in three colours, 4-bit. */
  for (u32 v = 0; v < 16; v++)
    for (u32 u = 0; u < 16; u += 4) {
      u16 w = 0;
      for (u32 k = 0; k < 4; k++) {
        /* Doubled coordinates put the centre between texels 7 and 8, so dx and dy are odd, from
           -15 to 15. Texel (7, 7) has d 2 and index 3; (1, 7) has d 14 and index 1. */
        s32 dx = (s32)(u + k) * 2 - 15, dy = (s32)v * 2 - 15;
        s32 d = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
        u32 idx = d < 6 ? 3 : d < 11 ? 2 : d < 16 ? 1 : 0;
        w |= (u16)(idx << (4 * k));
      }
      s_tex[v * 4 + u / 4] = w;
    }
  gfx_upload(TEX_CUBE_X + TEX_SHIP_U / 4, 0, 4, 16, s_tex);
  static const u16 ship_clut[16] = {0, 0x03FF, 0x021F, 0x001F};
  gfx_upload(CLUT_X, CLUT_SHIP_Y, 16, 1, ship_clut);

  /* An orb: 8-bit indices by distance from the centre. */
  for (u32 v = 0; v < 16; v++)
    for (u32 u = 0; u < 16; u += 2) {
      u16 w = 0;
      for (u32 k = 0; k < 2; k++) {
        s32 dx = (s32)(u + k) * 2 - 15, dy = (s32)v * 2 - 15;
        s32 d2 = dx * dx + dy * dy;
        /* Texels nearest the centre have d2 2 and index 253; the furthest ones inside have 250 and
           index 5, so 0 is left for the transparent outside. */
        u32 idx = d2 >= 256 ? 0 : 255 - (u32)d2;
        w |= (u16)(idx << (8 * k));
      }
      s_tex[v * 8 + u / 2] = w;
    }
  gfx_upload(TEX_ORB_X, 0, 8, 16, s_tex);
  for (u32 i = 0; i < 256; i++) {
    u32 r = i >> 4, g = i >> 3, b = 16 + (i >> 4);
    s_tex[i] = i ? (u16)(r | (g > 31 ? 31 : g) << 5 | (b > 31 ? 31 : b) << 10) : 0;
  }
  gfx_upload(CLUT_X, CLUT_ORB_Y, 256, 1, s_tex);

  /* The tile: a small checker, copied VRAM to VRAM each frame. */
  for (u32 i = 0; i < 256; i++) s_tex[i] = ((i / 16) / 4 + (i % 16) / 4) & 1 ? 0x7C00 : 0x03E0;
  gfx_upload(TILE_X, 0, 16, 16, s_tex);
}

void gfx_init(void) {
  GPU_GP1 = 0x00000000; /* reset */
  GPU_GP1 = 0x08000001; /* 320x240, NTSC, 15-bit */
  GPU_GP1 = 0x06C60260; /* horizontal display range */
  GPU_GP1 = 0x07040010; /* lines 16-256 */
  GPU_GP1 = 0x05000000;
  GPU_GP1 = 0x04000002; /* DMA: CPU to GP0 */
  wait_gpu();
  GPU_GP0 = 0xE1000400;
  GPU_GP0 = 0xE3000000;
  GPU_GP0 = 0xE4000000 | 511 << 10 | 1023;
  GPU_GP0 = 0xE5000000;
  GPU_GP0 = 0xE6000000;
  fill_now(0, 0, 0, 320, 480);
  make_font();
  make_cube_texture();
  make_sprites();
  DMA_DPCR |= 0x8u << (4 * DMA_GPU) | 0x8u << (4 * DMA_OTC);
  s_buf = 1; /* draw into (0, 240) first, while (0, 0) shows */
}

u32 gfx_draw_y(void) { return s_buf * SCREEN_H; }

static void wait_list(void) {
  if (s_list_pending) {
    wait_dma(DMA_GPU);
    s_list_pending = 0;
  }
}

void gfx_begin_frame(u32 clear_color) {
  wait_list();
  u32 *ot = s_ot[s_buf];
  DMA_MADR(DMA_OTC) = (u32)&ot[OT_LEN - 1];
  DMA_BCR(DMA_OTC) = OT_LEN;
  /* Fills the table from its last entry down, each pointing to the one below and entry 0 ending
     the list, so higher slots draw first. */
  DMA_CHCR(DMA_OTC) = 0x11000002;
  wait_dma(DMA_OTC);
  s_used = 0;
  s_hud_used = 0;

  u32 y0 = gfx_draw_y();
  u32 *p = gfx_packet(OT_FAR, 8);
  if (!p) return;
  p[0] = 0xE1000400;
  p[1] = 0xE3000000 | y0 << 10;
  /* The corner is inclusive: for y0 240 it is (319, 479). */
  p[2] = 0xE4000000 | (y0 + SCREEN_H - 1) << 10 | (SCREEN_W - 1);
  /* Y starts at bit 11 here, not at bit 10 as in the drawing area words. */
  p[3] = 0xE5000000 | y0 << 11;
  p[4] = 0xE6000000;
  p[5] = 0x02000000 | clear_color;
  p[6] = XY(0, y0);
  p[7] = XY(SCREEN_W, SCREEN_H);
}

void gfx_hud(int on) { s_hud = on; }

u32 *gfx_packet(u32 z, u32 words) {
  /* A tag holds the word count in its top 8 bits, hence the limit of 255. */
  if (z >= OT_LEN || words > 255) return 0;
  u32 *tag;
  if (s_hud) {
    if (s_hud_used + words + 1 > HUD_WORDS) return 0;
    tag = &demo_hud_pool[s_buf][s_hud_used];
    s_hud_used += words + 1;
  } else {
    if (s_used + words + 1 > POOL_WORDS) return 0;
    tag = &s_pool[s_buf][s_used];
    s_used += words + 1;
  }
  u32 *ot = s_ot[s_buf];
  *tag = words << 24 | (ot[z] & 0xFFFFFF);
  /* The packet goes to the head of its slot, so within a slot the last one added draws first. The
     slot's own count stays 0: it sends no words. */
  ot[z] = (u32)tag & 0xFFFFFF;
  return tag + 1;
}

void gfx_end_frame(void) {
  wait_gpu();
  GPU_GP1 = 0x04000002;
  DMA_MADR(DMA_GPU) = (u32)&s_ot[s_buf][OT_LEN - 1];
  DMA_BCR(DMA_GPU) = 0;
  DMA_CHCR(DMA_GPU) = 0x01000401; /* from RAM, linked list */
  /* The table and packets must stay unchanged until this list has been waited for. */
  s_list_pending = 1;
  STATUS->gpu_lists++;
}

void gfx_show(u32 vblank_event) {
  /* Drawing has to finish before the flip, or a partly drawn frame would show. */
  if (s_list_pending) {
    wait_dma(DMA_GPU);
    s_list_pending = 0;
  }
  u32 i = 0;
  while (i < WAIT_POLLS && !TestEvent(vblank_event)) i++;
  if (i == WAIT_POLLS) STATUS->vblank_timeouts++;
  GPU_GP1 = 0x05000000 | (gfx_draw_y() << 10);
  /* The display stays off until the first finished frame. */
  if (!s_display_on) {
    GPU_GP1 = 0x03000000;
    s_display_on = 1;
  }
  /* Last, since gfx_draw_y above must still give the frame just drawn. */
  s_buf ^= 1;
}

/* Font cell of a character: lower case as upper case, unknown as blank. */
static u32 glyph_of(char ch) {
  u32 c = (u8)ch;
  if (c >= 'a' && c <= 'z') c -= 32;
  if (c < FONT_FIRST || c >= FONT_FIRST + FONT_GLYPHS) c = ' ';
  return c - FONT_FIRST;
}

void gfx_text(u32 z, s32 x, s32 y, const char *s, u32 color, u32 scale) {
  const u32 clut = CLUT(CLUT_X, CLUT_FONT_Y) << 16;
  const u32 page = TPAGE(TEX_FONT_X, 0, 0, 0);
  for (s32 cx = x; *s; s++, cx += 8 * (s32)scale) {
    u32 g = glyph_of(*s);
    if (g == 0) continue;
    u32 u = (g % 16) * 8, v = (g / 16) * 8;
    if (scale == 1) {
      u32 *p = gfx_packet(z, 3);
      if (!p) return;
      p[0] = 0x74000000 | color; /* textured 8x8 sprite, tinted */
      p[1] = XY(cx, y);
      p[2] = clut | v << 8 | u;
    } else {
      s32 w = 8 * (s32)scale;
      u32 *p = gfx_packet(z, 9);
      if (!p) return;
      p[0] = 0x2C000000 | color; /* textured quad, tinted */
      p[1] = XY(cx, y);
      p[2] = clut | v << 8 | u;
      /* A quad carries its own page, in the second vertex's texture word. */
      p[3] = XY(cx + w, y);
      p[4] = page << 16 | v << 8 | (u + 8);
      p[5] = XY(cx, y + w);
      p[6] = (v + 8) << 8 | u;
      p[7] = XY(cx + w, y + w);
      p[8] = (v + 8) << 8 | (u + 8);
    }
  }
  /* Sprites take the page from the drawing mode: set it before them. */
  u32 *p = gfx_packet(z, 1);
  /* Added last, so gfx_packet puts it ahead of the sprites in the slot. */
  if (p) p[0] = 0xE1000400 | page;
}
