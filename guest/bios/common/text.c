/* Text drawing: each horizontal run of lit pixels in a glyph row is one
   monochrome rectangle (GP0 0x60), so a glyph costs a few commands and no
   texture or VRAM upload. */
#include "text.h"

#include "font.h"
#include "gpu.h"
#include "hw.h"

#define GPUSTAT_CMD_READY (1u << 26)

static void wait_cmd_ready(void) {
  for (u32 i = 0; i < 100000 && !(GPU_STAT & GPUSTAT_CMD_READY); i++) {
  }
}

static void rect(u32 color, s32 x, s32 y, u32 w, u32 h) {
  wait_cmd_ready();
  GPU_GP0 = 0x60000000 | (color & 0xFFFFFF);
  GPU_GP0 = ((u32)y & 0xFFFF) << 16 | ((u32)x & 0xFFFF);
  GPU_GP0 = (h & 0xFFFF) << 16 | (w & 0xFFFF);
}

u32 gpu_text_width(const char *s, u32 scale) {
  u32 n = 0;
  while (s[n]) n++;
  return n * 8 * scale;
}

void gpu_text(const char *s, s32 x, s32 y, u32 scale, u32 color) {
  for (; *s; s++, x += (s32)(8 * scale)) {
    const u32 c = (u8)*s;
    if (c < BIOS_FONT_FIRST || c >= BIOS_FONT_FIRST + BIOS_FONT_GLYPHS) continue;
    const u8 *g = bios_font[c - BIOS_FONT_FIRST];
    for (u32 row = 0; row < 8; row++) {
      u32 bits = g[row];
      s32 col = 0;
      while (bits & 0xFF) {
        while (!(bits & 0x80)) {
          bits <<= 1;
          col++;
        }
        s32 run = 0;
        while (bits & 0x80) {
          bits <<= 1;
          run++;
        }
        rect(color, x + col * (s32)scale, y + (s32)(row * scale), (u32)run * scale, scale);
        col += run;
      }
    }
  }
}

static void centred(const char *s, s32 y, u32 scale, u32 color) {
  gpu_text(s, (s32)(GPU_WIDTH - gpu_text_width(s, scale)) / 2, y, scale, color);
}

void gpu_no_disc_screen(void) {
  gpu_error_screen();
  centred("No disc inserted", 80, 2, 0xFFFFFF);
  centred("Start with:  make run", 128, 1, 0xFFFFFF);
  centred("or:  kestrovan --disc <file.cue>", 144, 1, 0xFFFFFF);
}
